# The Debian package of everything installed (the programs, the menu entry and
# the icons): cmake --build build --target package
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorbyupdate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for devices on a serial line")
set(CPACK_PACKAGE_DESCRIPTION
    "vorbyupdate loads a firmware image into a device attached through a serial
bus adapter: a small dialog to pick the port and the image, with a progress
bar and a status line. vorbyupdate-cli does the same without a display, for
scripts, several devices at once and production stations. vorby-devsim plays
the device on a pseudo-terminal or a serial port, for trying the updater
without hardware.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "vorbyupdate developers <vorbyupdate@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The libraries the programs link (Qt Widgets, Qt Serial Port...), with the
# versions this build needs, found by dpkg-shlibdeps (package dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its platform plugins (xcb, wayland) at run time, so no linked
# library names them, and libqt6gui6 only recommends them: without them the
# dialog cannot open its window.
set(CPACK_DEBIAN_PACKAGE_DEPENDS qt6-qpa-plugins)
include(CPack)
