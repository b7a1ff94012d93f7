# What `cmake --install` puts in place and the Debian package made from the same install.
#
# The programs check where they run from: the launcher offers the unattended setup only as
# /usr/bin/qz-launcher and starts qz-client and qz-host from its own directory, and the
# persistent host serves its attended socket only as /usr/lib/quenzel/qz-host. So the four
# programs go to bin/ and the host a second time to lib/quenzel/ (with the prefix /usr, which
# the package uses), with the launcher's menu entry and icon. Nothing else is installed: no test
# program, fake or benchmark has an install rule. The setup program and the session service unit are not ours and are not shipped.
# `install` does not build "all" first (the tests and benchmarks): scripts/package builds the four
# programs and installs those.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(TARGETS qz-launcher qz-client qz-host qz-team-enroll RUNTIME DESTINATION bin)
install(TARGETS qz-host RUNTIME DESTINATION lib/quenzel)
# The launcher in the desktop's application menu, with its mark (drawn for the project as a
# vector image, the same card stack as the window icon).
install(FILES ${CMAKE_SOURCE_DIR}/launcher/desktop/quenzel.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/launcher/desktop/quenzel.svg DESTINATION share/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenzel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Low-latency remote desktop: viewer, host, launcher and Team enrollment tool")
set(CPACK_PACKAGE_CONTACT "Quenzel developers <quenzel@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The runtime dependencies are what dpkg-shlibdeps finds the programs link, not a list kept here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The build may carry debug information; the package does not.
set(CPACK_STRIP_FILES ON)
include(CPack)
