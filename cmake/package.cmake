# The Debian package (scripts/package): CPack's DEB generator over the install rules, its
# library dependencies found by dpkg-shlibdeps from the binaries, the packages the program
# calls or reads at run time named here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessmark)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "searchable history of screenshots and clipboard items, with text recognition")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
 "Tessmark keeps a local, searchable history of what you capture and collect on
your desktop: region, scrolling and recorded screenshots, and clipboard text,
images and file paths. It recognises the text in images on your own computer
and keeps everything in one database in your data folder.
.
Around that history it offers tags, notes, groups, pins, an archive, ZIP
export, a markdown mirror, PDF text recognition and export, encrypted sync
between your own devices on the local network, local access for AI agents and
detection of private data.")
set(TESSMARK_PACKAGE_MAINTAINER "Tessmark developers <tessmark@users.invalid>" CACHE STRING
  "The Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TESSMARK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Read or started at run time, so no library dependency names them: the export font, the page
# engine's media and accessibility parts it loads, the tray's and notifications' services.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk, dbus")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
# Only what the install rules name: a package build needs the application's targets, not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
