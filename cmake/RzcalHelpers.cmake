# rzcal_add_library(NAME SRCS ... [PUBLIC_LINK ...] [PRIVATE_LINK ...])
# One static library per subsystem folder, named rzcal_<NAME>. Sources are listed explicitly so that a
# stray file never slips into a target.
function(rzcal_add_library NAME)
  cmake_parse_arguments(ARG "" "" "SRCS;PUBLIC_LINK;PRIVATE_LINK" ${ARGN})
  add_library(rzcal_${NAME} STATIC ${ARG_SRCS})
  target_include_directories(rzcal_${NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(rzcal_${NAME} PUBLIC ${ARG_PUBLIC_LINK} PRIVATE ${ARG_PRIVATE_LINK})
endfunction()

# rzcal_add_test(FOLDER NAME SRCS ... [LINK ...] [PARTS filter ...])
# Builds one test executable and registers it in ctest as FOLDER/NAME. The tests run in their own build
# folder so fixtures they write never mix with sources.
function(rzcal_add_test FOLDER NAME)
  if(NOT RZCAL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SRCS;LINK;PARTS" ${ARGN})
  set(target ${FOLDER}_${NAME})
  add_executable(${target} ${ARG_SRCS})
  target_link_libraries(${target} PRIVATE ${ARG_LINK} rzcal_testing GTest::gtest GTest::gmock)
  if(NOT ARG_PARTS)
    add_test(NAME ${FOLDER}/${NAME} COMMAND ${target})
    set_tests_properties(${FOLDER}/${NAME} PROPERTIES WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    return()
  endif()
  # PARTS: GoogleTest filters, one ctest entry each (FOLDER/NAME/<suite>), so that ctest can spread a
  # long test over the cores; whatever no part names runs in FOLDER/NAME.
  set(rest "")
  foreach(part ${ARG_PARTS})
    string(REGEX REPLACE "[.:*]+" "_" label ${part})
    string(REGEX REPLACE "_+$" "" label ${label})
    add_test(NAME ${FOLDER}/${NAME}/${label} COMMAND ${target} --gtest_filter=${part})
    set_tests_properties(${FOLDER}/${NAME}/${label} PROPERTIES WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    string(APPEND rest ":${part}")
  endforeach()
  add_test(NAME ${FOLDER}/${NAME} COMMAND ${target} --gtest_filter=-${rest})
  set_tests_properties(${FOLDER}/${NAME} PROPERTIES WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# rzcal_add_decimal_comma_run(FOLDER NAME)
# Runs the test FOLDER/NAME once more as FOLDER/NAME/decimal_comma, with the process's locale set to one
# that writes a decimal comma: no number the program writes or reads may change with the locale.
function(rzcal_add_decimal_comma_run FOLDER NAME)
  if(NOT RZCAL_BUILD_TESTS)
    return()
  endif()
  add_test(NAME ${FOLDER}/${NAME}/decimal_comma COMMAND ${FOLDER}_${NAME})
  set_tests_properties(${FOLDER}/${NAME}/decimal_comma PROPERTIES
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    ENVIRONMENT "RZCAL_TEST_LOCALE=de_DE.UTF-8;LC_ALL=de_DE.UTF-8")
endfunction()
