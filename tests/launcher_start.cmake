# The launcher started as its entry starts it, in a profile of its own, against the account API
# and company directory fakes on loopback: what waits for the first-run consent, the automatic
# host start and the company's lists after a restart.
add_executable(qz_launcher_start_tests ${CMAKE_CURRENT_SOURCE_DIR}/launcher_start_test.cpp)
qz_apply_test_flags(qz_launcher_start_tests)
target_link_libraries(qz_launcher_start_tests PRIVATE qz_service_fakes qz_launcher qz_stream OpenSSL::SSL GTest::gtest
                                                      qz_gtest_main)
qz_gtest_cases(qz_launcher_start_tests LABELS integration)
