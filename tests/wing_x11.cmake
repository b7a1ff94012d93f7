# The host's control panel window on an Xvfb of the test's own: visual choice with and without a
# compositing manager, class and root property, shape and the uploaded pixels.
pkg_check_modules(QZ_TEST_WING REQUIRED IMPORTED_TARGET xcb xcb-shape)
add_executable(qz_wing_x11_tests ${CMAKE_CURRENT_SOURCE_DIR}/wing_x11_test.cpp)
qz_apply_test_flags(qz_wing_x11_tests)
target_link_libraries(qz_wing_x11_tests PRIVATE qz_stream PkgConfig::QZ_TEST_WING GTest::gtest qz_gtest_main)
qz_gtest_cases(qz_wing_x11_tests LABELS integration x11 PROPERTIES TIMEOUT 240 ENVIRONMENT QUENZEL_UPNP=0)
