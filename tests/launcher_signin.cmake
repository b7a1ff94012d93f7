# The account in the launcher window under Xvfb, driven through XTEST and xdotool, against the
# fake account API on loopback (label x11): the sidebar's sign-in page, a saved account and its
# sign-out.
pkg_check_modules(QZ_TEST_SIGNIN_X11 REQUIRED IMPORTED_TARGET xcb xcb-xtest)
add_executable(qz_launcher_signin_tests ${CMAKE_CURRENT_SOURCE_DIR}/launcher_signin_window_test.cpp)
qz_apply_test_flags(qz_launcher_signin_tests)
target_link_libraries(qz_launcher_signin_tests PRIVATE qz_service_fakes qz_launcher qz_stream PkgConfig::QZ_TEST_SIGNIN_X11
  GTest::gtest qz_gtest_main)
target_compile_definitions(qz_launcher_signin_tests PRIVATE QZ_LAUNCHER_PROGRAM="$<TARGET_FILE:qz-launcher>")
add_dependencies(qz_launcher_signin_tests qz-launcher)
qz_gtest_cases(qz_launcher_signin_tests LABELS "integration;x11" PROPERTIES TIMEOUT 240)
