# The Team viewer's directory client, admission and approval wait against the fake Team
# controller on loopback, with a real host's admission on the other end of the connection; and
# qz-client choosing a Team host against a real qz-host --require-managed-host.
add_executable(qz_team_viewer_tests ${CMAKE_CURRENT_SOURCE_DIR}/team/viewer_test.cpp
                                    ${CMAKE_CURRENT_SOURCE_DIR}/team/program_test.cpp)
qz_apply_test_flags(qz_team_viewer_tests)
target_link_libraries(qz_team_viewer_tests PRIVATE qz_service_fakes qz_host qz_client OpenSSL::SSL GTest::gtest
                      qz_gtest_main)
target_compile_definitions(qz_team_viewer_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>"
                                                        QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>")
add_dependencies(qz_team_viewer_tests qz-host qz-client)
qz_gtest_cases(qz_team_viewer_tests LABELS integration)

# The Team viewer's window on a private Xvfb while the person at the host decides.
add_executable(qz_team_window_tests ${CMAKE_CURRENT_SOURCE_DIR}/team/window_test.cpp)
qz_apply_test_flags(qz_team_window_tests)
target_link_libraries(qz_team_window_tests PRIVATE qz_service_fakes qz_host qz_client PkgConfig::QZ_TEST_X11
                      OpenSSL::SSL GTest::gtest qz_gtest_main)
target_compile_definitions(qz_team_window_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>"
                                                        QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>")
add_dependencies(qz_team_window_tests qz-host qz-client)
qz_gtest_cases(qz_team_window_tests LABELS "integration;x11")

# A Team row opened from the launcher starts the real viewer against the same programs, and the
# launcher starts and stops the real company host.
add_executable(qz_team_launch_tests ${CMAKE_CURRENT_SOURCE_DIR}/team/launcher_team_test.cpp
                                    ${CMAKE_CURRENT_SOURCE_DIR}/team/company_host_launch_test.cpp)
qz_apply_test_flags(qz_team_launch_tests)
target_link_libraries(qz_team_launch_tests PRIVATE qz_service_fakes qz_host qz_launcher OpenSSL::SSL GTest::gtest
                      qz_gtest_main)
target_compile_definitions(qz_team_launch_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>"
                                                        QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>")
add_dependencies(qz_team_launch_tests qz-host qz-client qz-launcher)
qz_gtest_cases(qz_team_launch_tests LABELS "integration;x11")
