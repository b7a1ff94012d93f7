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

# qz-client against the loopback test host (its file server and a tools answer offering file
# transfer) on a private Xvfb, driven with XTEST (label x11).
add_executable(qz_file_browser_e2e_tests ${CMAKE_CURRENT_SOURCE_DIR}/file_browser_e2e_test.cpp)
qz_apply_test_flags(qz_file_browser_e2e_tests)
target_link_libraries(qz_file_browser_e2e_tests PRIVATE qz_test_loopback_host qz_test_tools_peer qz_stream
                      PkgConfig::QZ_TEST_X11 GTest::gtest qz_gtest_main)
target_compile_definitions(qz_file_browser_e2e_tests PRIVATE QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>"
                           QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_file_browser_e2e_tests qz-client qz-host)
gtest_add_tests(TARGET qz_file_browser_e2e_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/file_browser_e2e_test.cpp
                TEST_LIST qz_file_browser_e2e_names)
set_tests_properties(${qz_file_browser_e2e_names} PROPERTIES LABELS "integration;x11" TIMEOUT 240
                     ENVIRONMENT "QUENZEL_UPNP=0" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
