# The host's control panel running its own loop on an Xvfb of the test's own: it appears at the
# bottom right of the captured area, publishes itself, and a two-step stop made with XTEST
# reaches the session's disconnect action; the panel then hides and withdraws its property.
pkg_check_modules(QZ_TEST_OVERLAY REQUIRED IMPORTED_TARGET xcb xcb-xtest)
add_executable(qz_overlay_x11_tests ${CMAKE_CURRENT_SOURCE_DIR}/overlay_x11_test.cpp)
qz_apply_test_flags(qz_overlay_x11_tests)
target_link_libraries(qz_overlay_x11_tests PRIVATE qz_service_fakes qz_host qz_client PkgConfig::QZ_TEST_OVERLAY OpenSSL::SSL
                      GTest::gtest qz_gtest_main)
target_compile_definitions(qz_overlay_x11_tests PRIVATE QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>"
                           QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_overlay_x11_tests qz-client qz-host)
qz_gtest_cases(qz_overlay_x11_tests LABELS integration x11 PROPERTIES TIMEOUT 240 ENVIRONMENT QUENZEL_UPNP=0)
