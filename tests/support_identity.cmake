# The launcher's lookup of this computer's existing support ID against the fake support broker
# on loopback.
add_executable(qz_support_identity_tests ${CMAKE_CURRENT_SOURCE_DIR}/support_identity_test.cpp)
qz_apply_test_flags(qz_support_identity_tests)
target_link_libraries(qz_support_identity_tests PRIVATE qz_service_fakes qz_launcher GTest::gtest qz_gtest_main)
qz_gtest_cases(qz_support_identity_tests LABELS integration)
