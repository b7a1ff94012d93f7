# The account exchanges and the inventory event stream against their fakes on loopback
# (tests/fakes/account_api*, inventory_events*).
add_executable(qz_account_tests ${CMAKE_CURRENT_SOURCE_DIR}/account_api_test.cpp
                                ${CMAKE_CURRENT_SOURCE_DIR}/inventory_events_test.cpp
                                ${CMAKE_CURRENT_SOURCE_DIR}/inventory_directory_test.cpp
                                ${CMAKE_CURRENT_SOURCE_DIR}/http_exit_test.cpp)
qz_apply_test_flags(qz_account_tests)
target_link_libraries(qz_account_tests PRIVATE qz_service_fakes qz_stream OpenSSL::SSL GTest::gtest qz_gtest_main)
# A program of its own that ends while its thread is in a request: its exit is what is tested.
add_executable(qz_http_exit_worker ${CMAKE_CURRENT_SOURCE_DIR}/harness/http_exit_worker.cpp)
qz_apply_test_flags(qz_http_exit_worker)
target_link_libraries(qz_http_exit_worker PRIVATE qz_signal OpenSSL::Crypto)
add_dependencies(qz_account_tests qz_http_exit_worker)
target_compile_definitions(qz_account_tests PRIVATE QZ_HTTP_EXIT_WORKER="$<TARGET_FILE:qz_http_exit_worker>")
qz_gtest_cases(qz_account_tests LABELS integration)

# The account browser start reads the saved viewer credential from an isolated profile, which a
# process reads once: a program of its own.
add_executable(qz_account_browser_tests ${CMAKE_CURRENT_SOURCE_DIR}/account_browser_test.cpp)
qz_apply_test_flags(qz_account_browser_tests)
target_link_libraries(qz_account_browser_tests PRIVATE qz_service_fakes qz_launcher qz_stream OpenSSL::SSL GTest::gtest
                                                       qz_gtest_main)
qz_gtest_cases(qz_account_browser_tests LABELS integration)

# The launcher's sign-out and profile effects through its App, in an isolated profile.
add_executable(qz_launcher_account_tests ${CMAKE_CURRENT_SOURCE_DIR}/launcher_account_test.cpp)
qz_apply_test_flags(qz_launcher_account_tests)
target_link_libraries(qz_launcher_account_tests PRIVATE qz_service_fakes qz_launcher qz_stream OpenSSL::SSL GTest::gtest
                                                        qz_gtest_main)
qz_gtest_cases(qz_launcher_account_tests LABELS integration)

# The launcher's company refreshes through its App against the Team directory fake, in an
# isolated profile (the registration and the personal credential live there), and its directory
# streams against the inventory stream fake.
add_executable(qz_launcher_team_tests ${CMAKE_CURRENT_SOURCE_DIR}/launcher_team_test.cpp
                                      ${CMAKE_CURRENT_SOURCE_DIR}/launcher_directory_sync_test.cpp)
qz_apply_test_flags(qz_launcher_team_tests)
target_link_libraries(qz_launcher_team_tests PRIVATE qz_service_fakes qz_launcher qz_stream OpenSSL::SSL GTest::gtest
                                                     qz_gtest_main)
qz_gtest_cases(qz_launcher_team_tests LABELS integration)
