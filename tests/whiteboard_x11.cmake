# The host's whiteboard overlay on an Xvfb of the test's own: refusals, a stroke in a root
# readback, clicks passing through to the window below.
pkg_check_modules(QZ_TEST_WHITEBOARD REQUIRED IMPORTED_TARGET xcb xcb-xtest xcb-shape)
add_executable(qz_whiteboard_x11_tests ${CMAKE_CURRENT_SOURCE_DIR}/whiteboard_x11_test.cpp)
qz_apply_test_flags(qz_whiteboard_x11_tests)
target_link_libraries(qz_whiteboard_x11_tests PRIVATE qz_host PkgConfig::QZ_TEST_WHITEBOARD GTest::gtest qz_gtest_main)
qz_gtest_cases(qz_whiteboard_x11_tests LABELS integration PROPERTIES TIMEOUT 240 ENVIRONMENT QUENZEL_UPNP=0)
