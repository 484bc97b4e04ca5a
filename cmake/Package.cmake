# The Debian package of everything installed (the programs, the menu entry,
# the icons, the manual pages, the bash completion, the copyright and the
# changelog): cmake --build build --target package
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorbyupdate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for devices on a serial line")
set(CPACK_PACKAGE_DESCRIPTION
    "vorbyupdate loads a firmware image into a device attached through a serial
bus adapter: a small dialog to pick the port and the image, with a progress
bar and a status line. vorbyupdate-cli does the same without a display, for
scripts, several devices at once and production stations. vorbyupdate-station
is the window for a production line: it updates every board plugged in, a
tile each, and records every result. With --http either shows the station
in a browser and to Prometheus. vorby-devsim plays the device on a
pseudo-terminal or a serial port, for trying the updater without hardware.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "vorbyupdate developers <vorbyupdate@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The libraries the programs link (Qt Widgets, Qt Serial Port, Qt HTTP Server
# for --http: libqt6httpserver6...), with the versions this build needs,
# found by dpkg-shlibdeps (package dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its platform plugins (xcb, wayland) at run time, so no linked
# library names them, and libqt6gui6 only recommends them: without them the
# dialog cannot open its window.
set(CPACK_DEBIAN_PACKAGE_DEPENDS qt6-qpa-plugins)
# The programs' completion files are read only by bash-completion.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)

# Debian's papers in /usr/share/doc/vorbyupdate: the copyright file, made from
# LICENSE at build time, and a short changelog, both made in the build tree.
include(${CMAKE_CURRENT_LIST_DIR}/Gzip.cmake)
set(VORBY_COPYRIGHT ${CMAKE_BINARY_DIR}/debian/copyright)
add_custom_command(
  OUTPUT ${VORBY_COPYRIGHT}
  COMMAND ${CMAKE_COMMAND} -DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE -DOUTPUT=${VORBY_COPYRIGHT}
          -P ${CMAKE_CURRENT_LIST_DIR}/DebianCopyright.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_LIST_DIR}/DebianCopyright.cmake
  COMMENT "Writing the Debian copyright file"
  VERBATIM)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
vorby_gzip(${CMAKE_BINARY_DIR}/debian/changelog ${CMAKE_BINARY_DIR}/debian/gz/changelog.gz)
add_custom_target(vorbyupdate_debian_docs ALL
                  DEPENDS ${VORBY_COPYRIGHT} ${CMAKE_BINARY_DIR}/debian/gz/changelog.gz)
install(FILES ${VORBY_COPYRIGHT} ${CMAKE_BINARY_DIR}/debian/gz/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(CPack)
