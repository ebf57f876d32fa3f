# Install rules and the Debian package (make package). The program goes to
# sbin, the extension to lib/vok-httpd, the configuration, the logrotate
# snippet and the systemd units (the service and its two sockets) to their
# system places; the package's scripts create the user vok with its drive
# root and log folder.
include(GNUInstallDirs)

set(VOK_PACKAGE_NAME vok-httpd)
set(VOK_PACKAGE_VERSION 1.0.0)
set(VOK_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VOK_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VOK_PACKAGE_NAME})

install(TARGETS vok-httpd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS vokmobile LIBRARY DESTINATION lib/${VOK_PACKAGE_NAME})
install(FILES ${VOK_PACKAGING_DIR}/vok-httpd.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/vok-httpd)
install(FILES ${VOK_PACKAGING_DIR}/vok-httpd.logrotate DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d
        RENAME vok-httpd)
# Debian 12 keeps the units of its packages under /lib.
install(FILES ${VOK_PACKAGING_DIR}/vok-httpd.service ${VOK_PACKAGING_DIR}/vok-httpd.socket
              ${VOK_PACKAGING_DIR}/vok-httpd-admin.socket DESTINATION /lib/systemd/system)

# The documents Debian asks of every package: copyright and a compressed changelog.
set(VOK_CHANGELOG ${CMAKE_BINARY_DIR}/changelog.gz)
string(TIMESTAMP VOK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/changelog
     "${VOK_PACKAGE_NAME} (${VOK_PACKAGE_VERSION}) stable; urgency=medium\n\n"
     "  * Packaged as a service.\n\n"
     " -- vokmobile maintainers <vokmobile@example.org>  ${VOK_CHANGELOG_DATE}\n")
add_custom_command(OUTPUT ${VOK_CHANGELOG}
                   COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/changelog > ${VOK_CHANGELOG}
                   DEPENDS ${CMAKE_BINARY_DIR}/changelog)
add_custom_target(vok_changelog ALL DEPENDS ${VOK_CHANGELOG})
# The manual page, from the built program's --help.
set(VOK_MANPAGE ${CMAKE_BINARY_DIR}/vok-httpd.8.gz)
add_custom_command(OUTPUT ${VOK_MANPAGE}
                   COMMAND ${VOK_PACKAGING_DIR}/manpage.sh $<TARGET_FILE:vok-httpd> ${VOK_PACKAGE_VERSION}
                           | gzip -9nc > ${VOK_MANPAGE}
                   DEPENDS vok-httpd ${VOK_PACKAGING_DIR}/manpage.sh)
add_custom_target(vok_manpage ALL DEPENDS ${VOK_MANPAGE})
install(FILES ${VOK_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

install(FILES ${VOK_CHANGELOG} ${VOK_PACKAGING_DIR}/debian/copyright ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${VOK_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VOK_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${VOK_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "vokmobile maintainers <vokmobile@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web server of the store-management mobile extension")
set(CPACK_PACKAGE_DESCRIPTION
    "vok-httpd serves the extension through which sales agents' mobile devices\nupload and confirm order batches and the stores' back offices list, read\nand mark them. It runs as the systemd service vok-httpd, as the user vok,\nwith its drive root in /var/lib/vok-httpd.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VOK_PACKAGING_DIR}/debian/conffiles ${VOK_PACKAGING_DIR}/debian/postinst
    ${VOK_PACKAGING_DIR}/debian/prerm ${VOK_PACKAGING_DIR}/debian/postrm)
include(CPack)
