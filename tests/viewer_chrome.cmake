# The viewer window's own controls under Xvfb with Mesa's software Vulkan driver (label x11): a
# Viewer with a fake session whose tools talk to the interactive host's session tools (or a
# scripted peer) over loopback; the session menu driven with pointer events, the chrome actions
# judged by what they reached.
add_executable(qz_viewer_chrome_tests ${CMAKE_CURRENT_SOURCE_DIR}/viewer_chrome_test.cpp)
qz_apply_test_flags(qz_viewer_chrome_tests)
target_link_libraries(qz_viewer_chrome_tests PRIVATE qz_client qz_test_tools_peer PkgConfig::QZ_TEST_X11 GTest::gtest
                      qz_gtest_main)
gtest_add_tests(TARGET qz_viewer_chrome_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/viewer_chrome_test.cpp
  TEST_LIST qz_viewer_chrome_names)
set_tests_properties(${qz_viewer_chrome_names} PROPERTIES LABELS "integration;x11" TIMEOUT 240
  ENVIRONMENT "QUENZEL_UPNP=0" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
