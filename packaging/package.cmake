# What `cmake --install` puts on a machine and how CPack makes the Debian
# package of it (scripts/build-package.sh). The service runs from the
# package as a user of its own; the files follow Debian's layout.
include(GNUInstallDirs)
# Installing (and so packaging) needs the program and its files, not every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(kmap_pkg ${CMAKE_BINARY_DIR}/packaging)
# The man page and the changelog name the version; Debian wants both gzipped
# with no time stamp (gzip -n) so that the package builds the same each time.
configure_file(${CMAKE_CURRENT_LIST_DIR}/KMapService.8 ${kmap_pkg}/KMapService.8 @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog ${kmap_pkg}/changelog @ONLY)
add_custom_command(
  OUTPUT ${kmap_pkg}/KMapService.8.gz ${kmap_pkg}/changelog.gz
  COMMAND gzip -9nc ${kmap_pkg}/KMapService.8 > ${kmap_pkg}/KMapService.8.gz
  COMMAND gzip -9nc ${kmap_pkg}/changelog > ${kmap_pkg}/changelog.gz
  DEPENDS ${kmap_pkg}/KMapService.8 ${kmap_pkg}/changelog
  COMMENT "Man page and changelog for the package"
  VERBATIM)
add_custom_target(kmap_package_docs ALL DEPENDS ${kmap_pkg}/KMapService.8.gz ${kmap_pkg}/changelog.gz)

set(kmap_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/kmapservice)
install(TARGETS KMapService RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/KMapService.service DESTINATION /lib/systemd/system)
install(FILES ${kmap_pkg}/KMapService.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/KMapService.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME KMapService)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${kmap_pkg}/changelog.gz DESTINATION ${kmap_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kmapservice)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Karrow Software")
set(CPACK_PACKAGE_CONTACT "KMapService developers <kmapservice@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/karrow/KMapService")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The console's administration page serves Leaflet from /usr/share/javascript/leaflet.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libjs-leaflet")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "KarrowMap enterprise map and account server")
set(CPACK_PACKAGE_DESCRIPTION
    "Serves the KarrowMap map clients and the management console over TCP:
logins, map objects and their attachments, friend messages, position
reports and offline map tiles, with accounts in a MySQL or MariaDB
database.

Runs as a hardened systemd service under a system user of its own, with
its settings in /etc/karrow, its state in /var/lib and its run log in
/var/log.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm
                                       ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
