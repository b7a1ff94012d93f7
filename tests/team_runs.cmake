# qz-client choosing a Team host against a real qz-host --require-managed-host that is restarted
# elsewhere, re-enrolled, or reachable only through a real coturn, with the fake Team controller
# as directory and controller; the introduction and relay runs inside a network namespace (root).
add_executable(qz_team_runs_tests ${CMAKE_CURRENT_SOURCE_DIR}/team_runs/team_runs_test.cpp
                                  ${CMAKE_CURRENT_SOURCE_DIR}/team_runs/team_netns_test.cpp)
qz_apply_test_flags(qz_team_runs_tests)
target_link_libraries(qz_team_runs_tests PRIVATE qz_service_fakes qz_host OpenSSL::SSL GTest::gtest qz_gtest_main)
target_compile_definitions(qz_team_runs_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>"
                                                      QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>")
add_dependencies(qz_team_runs_tests qz-host qz-client)
qz_gtest_cases(qz_team_runs_tests LABELS integration)
