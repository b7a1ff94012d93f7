# The file browser's model (headless, the test in the worker's place) and its worker against
# the loopback test host, the scripted file host and the scripted session-tools peer.
add_executable(qz_file_browser_tests ${CMAKE_CURRENT_SOURCE_DIR}/file_browser_test.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/file_browser_timeout_test.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/file_browser_canvas_test.cpp)
qz_apply_test_flags(qz_file_browser_tests)
target_link_libraries(qz_file_browser_tests PRIVATE qz_test_loopback_host qz_test_scripted_file_host qz_test_tools_peer
                      qz_client GTest::gtest qz_gtest_main)
gtest_discover_tests(qz_file_browser_tests PROPERTIES LABELS integration TIMEOUT 300 ENVIRONMENT QUENZEL_UPNP=0
                     DISCOVERY_TIMEOUT 60)

# The file browser's own window on a private Xvfb with Mesa's software Vulkan driver (label x11).
add_executable(qz_file_browser_window_tests ${CMAKE_CURRENT_SOURCE_DIR}/file_browser_window_test.cpp)
qz_apply_test_flags(qz_file_browser_window_tests)
target_link_libraries(qz_file_browser_window_tests PRIVATE qz_test_tools_peer qz_client PkgConfig::QZ_TEST_X11
                      GTest::gtest qz_gtest_main)
gtest_discover_tests(qz_file_browser_window_tests PROPERTIES LABELS "integration;x11" TIMEOUT 300
                     ENVIRONMENT QUENZEL_UPNP=0 DISCOVERY_TIMEOUT 60 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
