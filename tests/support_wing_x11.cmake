# The launcher's support controls window on an Xvfb of the test's own: where it goes beside the
# host's published panel, its collapse and its stop control.
pkg_check_modules(QZ_TEST_SUPPORT_WING REQUIRED IMPORTED_TARGET xcb xcb-xtest xcb-damage xcb-shape)
add_executable(qz_support_wing_x11_tests ${CMAKE_CURRENT_SOURCE_DIR}/support_wing_x11_test.cpp)
qz_apply_test_flags(qz_support_wing_x11_tests)
target_link_libraries(qz_support_wing_x11_tests PRIVATE qz_launcher PkgConfig::QZ_TEST_SUPPORT_WING GTest::gtest qz_gtest_main)
qz_gtest_cases(qz_support_wing_x11_tests LABELS integration x11 PROPERTIES TIMEOUT 240 ENVIRONMENT QUENZEL_UPNP=0)
