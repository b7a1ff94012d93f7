# The support viewer's admission against the fake support broker on loopback: the mailbox
# exchange alone, and the whole admission against a real qz-host support window.
add_executable(qz_support_viewer_tests ${CMAKE_CURRENT_SOURCE_DIR}/support_viewer/exchange_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support_viewer/connect_test.cpp)
qz_apply_test_flags(qz_support_viewer_tests)
target_link_libraries(qz_support_viewer_tests PRIVATE qz_service_fakes qz_client GTest::gtest qz_gtest_main)
target_compile_definitions(qz_support_viewer_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>"
                           QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>")
add_dependencies(qz_support_viewer_tests qz-host qz-client)
qz_gtest_cases(qz_support_viewer_tests LABELS integration)

# The support viewer program's window against a real qz-host support window, on two Xvfb servers.
add_executable(qz_support_viewer_window_tests ${CMAKE_CURRENT_SOURCE_DIR}/support_viewer/window_test.cpp)
qz_apply_test_flags(qz_support_viewer_window_tests)
target_link_libraries(qz_support_viewer_window_tests PRIVATE qz_service_fakes qz_client PkgConfig::QZ_TEST_X11
                      PkgConfig::QZ_TEST_INPUT GTest::gtest qz_gtest_main)
target_compile_definitions(qz_support_viewer_window_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>"
                           QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>")
add_dependencies(qz_support_viewer_window_tests qz-host qz-client)
qz_gtest_cases(qz_support_viewer_window_tests LABELS "integration;x11" PROPERTIES TIMEOUT 300 ENVIRONMENT "QUENZEL_UPNP=0")
