# The viewer window under Xvfb with Mesa's software Vulkan driver (label x11): a picture fed
# through the mailbox is shown in a real window and read back from the X server, and the
# surface follows a resize.
add_executable(qz_viewer_window_tests ${CMAKE_CURRENT_SOURCE_DIR}/viewer_window_test.cpp)
qz_apply_test_flags(qz_viewer_window_tests)
target_link_libraries(qz_viewer_window_tests PRIVATE qz_client PkgConfig::QZ_TEST_X11 GTest::gtest qz_gtest_main)
gtest_add_tests(TARGET qz_viewer_window_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/viewer_window_test.cpp
  TEST_LIST qz_viewer_window_names)
set_tests_properties(${qz_viewer_window_names} PROPERTIES LABELS "integration;x11"
  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
