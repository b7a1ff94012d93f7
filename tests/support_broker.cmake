# The support broker client against the fake support broker on loopback (tests/fakes/support_broker*).
add_executable(qz_support_broker_tests ${CMAKE_CURRENT_SOURCE_DIR}/support_broker_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support_organization_test.cpp)
qz_apply_test_flags(qz_support_broker_tests)
target_link_libraries(qz_support_broker_tests PRIVATE qz_service_fakes qz_host GTest::gtest qz_gtest_main)
qz_gtest_cases(qz_support_broker_tests LABELS integration)
