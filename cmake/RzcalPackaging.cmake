# What `cmake --install` puts beside the executable and its data (share/rzcal, installed by
# src/products), and the Debian package CPack makes of it (scripts/package.sh). Only the rzcal executable
# and these files are installed: the libraries are static and linked into it; tests and benchmarks have no
# install rules.

# The manual page carries the version set in project(); pages and changelogs go compressed, as Debian
# wants them.
configure_file(docs/rzcal.1.in ${PROJECT_BINARY_DIR}/doc/rzcal.1 @ONLY)

# The changelog of the package is written by hand; its newest entry must be the version of project().
file(STRINGS data/changelog rzcal_changelog_head LIMIT_COUNT 1)
if(NOT rzcal_changelog_head MATCHES "^rzcal \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "data/changelog starts with \"${rzcal_changelog_head}\": add an entry for version "
                      "${PROJECT_VERSION} (the version in project()) at its top")
endif()
configure_file(data/changelog ${PROJECT_BINARY_DIR}/doc/changelog COPYONLY)

# The licence in the machine-readable form Debian reads from share/doc/rzcal/copyright.
file(READ LICENSE rzcal_licence)
string(STRIP "${rzcal_licence}" rzcal_licence)
string(REGEX REPLACE "\n\n" "\n.\n" rzcal_licence "${rzcal_licence}")
string(REGEX REPLACE "\n" "\n " rzcal_licence "${rzcal_licence}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" rzcal_copyright_line "${rzcal_licence}")
file(WRITE ${PROJECT_BINARY_DIR}/doc/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: rzcal\n\n"
     "Files: *\n"
     "Copyright: ${CMAKE_MATCH_1}\n"
     "License: Expat\n"
     " ${rzcal_licence}\n")

find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(rzcal_compressed_docs "")
foreach(name rzcal.1 changelog)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/doc/${name}.gz
    # -n: no name or time stamp inside, so the same page gives the same bytes.
    COMMAND ${GZIP_EXECUTABLE} -9nkf ${PROJECT_BINARY_DIR}/doc/${name}
    DEPENDS ${PROJECT_BINARY_DIR}/doc/${name}
    COMMENT "Compressing ${name}")
  list(APPEND rzcal_compressed_docs ${PROJECT_BINARY_DIR}/doc/${name}.gz)
endforeach()
add_custom_target(rzcal_docs ALL DEPENDS ${rzcal_compressed_docs})

install(FILES ${PROJECT_BINARY_DIR}/doc/rzcal.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES data/rzcal.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES data/icons/rzcal.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 32 48 64 128 256)
  install(FILES data/icons/hicolor/${size}x${size}/apps/rzcal.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES README.md ${PROJECT_BINARY_DIR}/doc/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/main-window.png DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# The Debian package.
set(RZCAL_PACKAGE_MAINTAINER "rzcal developers <rzcal@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rzcal)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${RZCAL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "calibration of five-camera airborne multispectral captures")
set(CPACK_PACKAGE_DESCRIPTION
    "rzcal turns the raw captures of an airborne rig of three narrowband cameras
(750, 761 and 778 nm) and two RGB Bayer cameras into registered 3- or 8-band
radiance and reflectance GeoTIFFs, a workbook of the downwelling solar
irradiance corrected for the sensor's tilt, and sun-induced chlorophyll
fluorescence (SIF) images.

It is one program with a desktop window for operators, a command line for
headless runs, and a simulator that writes synthetic flights with known
answers.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Libraries the executable links come from dpkg-shlibdeps; these are what it runs or loads by name: ExifTool
# tags every product, the Hei font sets the window's and the charts' Chinese text, PLplot's cairo driver
# draws the charts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libimage-exiftool-perl, fonts-wqy-zenhei, plplot-driver-cairo")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
