# The environment of every test entry. OpenBLAS, loaded by every process that links registration, starts a
# thread per core at load time that spins for about a tenth of a second before it sleeps, whether or not
# the process multiplies anything (0.14 s of CPU time per process on 2 cores). OpenCV's own variable for
# its thread count would do nothing here: Debian's OpenCV runs its loops on TBB, which does not read it and
# sizes its pool by the cores the process may run on. The run's own group threads are neither library's.
set(RZCAL_TEST_ENVIRONMENT "OPENBLAS_NUM_THREADS=1")

# The tests run the same few flights many times, and a SIFT search is most of a run's time: every entry
# and the processes it starts keep the features they find in one folder of the build and read them back
# when they meet the same plane (bit for bit what a search finds). The folder is emptied at the start of
# every test run (the fixture below), so each run searches every plane at least once with the code it tests.
set(RZCAL_FEATURE_CACHE ${CMAKE_BINARY_DIR}/feature_cache)
function(rzcal_add_feature_cache_fixture)
  if(NOT RZCAL_BUILD_TESTS)
    return()
  endif()
  add_test(NAME feature_cache COMMAND ${CMAKE_COMMAND} -E rm -rf ${RZCAL_FEATURE_CACHE})
  set_tests_properties(feature_cache PROPERTIES FIXTURES_SETUP rzcal_feature_cache)
endfunction()

# Every run starts ExifTool, and most of a start is Perl compiling ExifTool's tag tables before the first
# write: about 0.4 s of CPU time, a hundred times per test run. The tests' `exiftool` (first on their PATH)
# hands each session to one server per test run, which loaded ExifTool once and forks for every session;
# the installed ExifTool still runs every command (src/testing/exiftool_server.pl). Without the server
# the tests' `exiftool` runs the installed one itself.
find_program(RZCAL_INSTALLED_EXIFTOOL exiftool)
set(RZCAL_TEST_PROGRAMS ${CMAKE_BINARY_DIR}/test-programs)
set(RZCAL_EXIFTOOL_SERVER ${CMAKE_BINARY_DIR}/exiftool-server.sock)
set(RZCAL_TEST_EXIFTOOL_ENVIRONMENT "")
set(RZCAL_TEST_PATH_MODIFICATION "")
if(RZCAL_BUILD_TESTS AND RZCAL_INSTALLED_EXIFTOOL)
  set(RZCAL_TEST_EXIFTOOL_ENVIRONMENT
      "RZCAL_EXIFTOOL_SERVER=${RZCAL_EXIFTOOL_SERVER};RZCAL_EXIFTOOL_PROGRAM=${RZCAL_INSTALLED_EXIFTOOL}")
  set(RZCAL_TEST_PATH_MODIFICATION "PATH=path_list_prepend:${RZCAL_TEST_PROGRAMS}")
endif()
# What every test entry runs with: the environment and fixtures above.
set(RZCAL_TEST_ENTRY_ENVIRONMENT ${RZCAL_TEST_ENVIRONMENT} ${RZCAL_TEST_EXIFTOOL_ENVIRONMENT}
                                 RZCAL_FEATURE_CACHE=${RZCAL_FEATURE_CACHE})
set(RZCAL_TEST_ENTRY_FIXTURES rzcal_feature_cache rzcal_exiftool_server)
function(rzcal_add_exiftool_server_fixture)
  if(NOT RZCAL_BUILD_TESTS OR NOT RZCAL_INSTALLED_EXIFTOOL)
    return()
  endif()
  set(server ${PROJECT_SOURCE_DIR}/src/testing/exiftool_server.pl)
  add_test(NAME exiftool_server COMMAND perl ${server} start ${RZCAL_EXIFTOOL_SERVER}
                                        ${PROJECT_SOURCE_DIR}/src/products/exiftool_config ${RZCAL_INSTALLED_EXIFTOOL})
  add_test(NAME exiftool_server_stop COMMAND perl ${server} stop ${RZCAL_EXIFTOOL_SERVER})
  set_tests_properties(exiftool_server PROPERTIES FIXTURES_SETUP rzcal_exiftool_server)
  set_tests_properties(exiftool_server_stop PROPERTIES FIXTURES_CLEANUP rzcal_exiftool_server)
endfunction()

# rzcal_add_library(NAME SRCS ... [PUBLIC_LINK ...] [PRIVATE_LINK ...])
# One static library per subsystem folder, named rzcal_<NAME>. Sources are listed explicitly so that a
# stray file never slips into a target.
function(rzcal_add_library NAME)
  cmake_parse_arguments(ARG "" "" "SRCS;PUBLIC_LINK;PRIVATE_LINK" ${ARGN})
  add_library(rzcal_${NAME} STATIC ${ARG_SRCS})
  target_include_directories(rzcal_${NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(rzcal_${NAME} PUBLIC ${ARG_PUBLIC_LINK} PRIVATE ${ARG_PRIVATE_LINK})
endfunction()

# rzcal_add_test(FOLDER NAME SRCS ... [LINK ...] [PARTS filter ...] [FIXTURES name ...] [OWN_DISPLAY])
# Builds one test executable and registers it in ctest as FOLDER/NAME. The tests run in their own build
# folder so fixtures they write never mix with sources. FIXTURES: ctest fixtures (FIXTURES_SETUP of
# another test, such as a flight written once per test run) that every entry of the test needs.
# OWN_DISPLAY: each entry runs on an X server of its own (src/testing/own_display.sh), for tests that
# open windows, send key events or take the focus: on one shared display, entries side by side take each
# other's focus and key events.
function(rzcal_add_test FOLDER NAME)
  if(NOT RZCAL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "OWN_DISPLAY" "" "SRCS;LINK;PARTS;FIXTURES" ${ARGN})
  set(target ${FOLDER}_${NAME})
  set(command ${target})
  if(ARG_OWN_DISPLAY)
    set(command sh ${PROJECT_SOURCE_DIR}/src/testing/own_display.sh $<TARGET_FILE:${target}>)
  endif()
  add_executable(${target} ${ARG_SRCS})
  target_link_libraries(${target} PRIVATE ${ARG_LINK} rzcal_testing GTest::gtest GTest::gmock)
  # Lists inside a property list keep their semicolons escaped.
  string(REPLACE ";" "\\;" environment "${RZCAL_TEST_ENTRY_ENVIRONMENT}")
  set(fixtures ${ARG_FIXTURES} ${RZCAL_TEST_ENTRY_FIXTURES})
  string(REPLACE ";" "\\;" fixtures "${fixtures}")
  set(entry_properties WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} ENVIRONMENT "${environment}"
                       ENVIRONMENT_MODIFICATION "${RZCAL_TEST_PATH_MODIFICATION}" FIXTURES_REQUIRED "${fixtures}")
  if(NOT ARG_PARTS)
    add_test(NAME ${FOLDER}/${NAME} COMMAND ${command})
    set_tests_properties(${FOLDER}/${NAME} PROPERTIES ${entry_properties})
    return()
  endif()
  # PARTS: GoogleTest filters, one ctest entry each (FOLDER/NAME/<suite>), so that ctest can spread a
  # long test over the cores; whatever no part names runs in FOLDER/NAME.
  set(rest "")
  foreach(part ${ARG_PARTS})
    string(REGEX REPLACE "[.:*]+" "_" label ${part})
    string(REGEX REPLACE "_+$" "" label ${label})
    add_test(NAME ${FOLDER}/${NAME}/${label} COMMAND ${command} --gtest_filter=${part})
    set_tests_properties(${FOLDER}/${NAME}/${label} PROPERTIES ${entry_properties})
    string(APPEND rest ":${part}")
  endforeach()
  add_test(NAME ${FOLDER}/${NAME} COMMAND ${command} --gtest_filter=-${rest})
  set_tests_properties(${FOLDER}/${NAME} PROPERTIES ${entry_properties})
endfunction()

# rzcal_add_decimal_comma_run(FOLDER NAME)
# Runs the test FOLDER/NAME once more as FOLDER/NAME/decimal_comma, with the process's locale set to one
# that writes a decimal comma: no number the program writes or reads may change with the locale.
function(rzcal_add_decimal_comma_run FOLDER NAME)
  if(NOT RZCAL_BUILD_TESTS)
    return()
  endif()
  add_test(NAME ${FOLDER}/${NAME}/decimal_comma COMMAND ${FOLDER}_${NAME})
  set(environment ${RZCAL_TEST_ENTRY_ENVIRONMENT} RZCAL_TEST_LOCALE=de_DE.UTF-8 LC_ALL=de_DE.UTF-8)
  string(REPLACE ";" "\\;" environment "${environment}")
  string(REPLACE ";" "\\;" fixtures "${RZCAL_TEST_ENTRY_FIXTURES}")
  set_tests_properties(${FOLDER}/${NAME}/decimal_comma PROPERTIES
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    ENVIRONMENT "${environment}"
    ENVIRONMENT_MODIFICATION "${RZCAL_TEST_PATH_MODIFICATION}"
    FIXTURES_REQUIRED "${fixtures}")
endfunction()

# rzcal_add_flight_fixture(FOLDER NAME FIXTURE SIMULATE_OPTIONS ...)
# A ctest entry FOLDER/NAME that writes a simulated flight (rzcal simulate with the options given) into
# the build folder FOLDER/flights/NAME, once per test run, as the ctest fixture FIXTURE: the tests that
# share a flight read it there instead of each rendering its own.
function(rzcal_add_flight_fixture FOLDER NAME FIXTURE)
  if(NOT RZCAL_BUILD_TESTS)
    return()
  endif()
  set(flight ${CMAKE_CURRENT_BINARY_DIR}/flights/${NAME})
  add_test(NAME ${FOLDER}/${NAME}
    COMMAND sh -c "rm -rf \"$1\" && exec \"$0\" simulate \"$@\"" $<TARGET_FILE:rzcal> ${flight} ${ARGN})
  set_tests_properties(${FOLDER}/${NAME} PROPERTIES FIXTURES_SETUP ${FIXTURE} ENVIRONMENT "${RZCAL_TEST_ENVIRONMENT}")
endfunction()
