# The viewer window's controls over what reaches the host, under Xvfb with Mesa's software Vulkan
# driver (label x11): a Viewer with the real input dispatcher and a fake session.
# Keys are typed on the X server through XTEST.
pkg_check_modules(QZ_TEST_VIEWER_INPUT REQUIRED IMPORTED_TARGET xcb-xtest)
add_executable(qz_viewer_input_tests ${CMAKE_CURRENT_SOURCE_DIR}/viewer_input_test.cpp)
qz_apply_test_flags(qz_viewer_input_tests)
target_link_libraries(qz_viewer_input_tests PRIVATE qz_client PkgConfig::QZ_TEST_X11 PkgConfig::QZ_TEST_VIEWER_INPUT GTest::gtest
  qz_gtest_main)
gtest_add_tests(TARGET qz_viewer_input_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/viewer_input_test.cpp
  TEST_LIST qz_viewer_input_names)
set_tests_properties(${qz_viewer_input_names} PROPERTIES LABELS "integration;x11"
  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
