# The launcher's Team viewer enrollment in process against the fake Team service over https; a
# program of its own, as its profile directory is resolved once per process.
add_executable(qz_launcher_enrollment_tests ${CMAKE_CURRENT_SOURCE_DIR}/launcher_enrollment_test.cpp)
qz_apply_test_flags(qz_launcher_enrollment_tests)
target_link_libraries(qz_launcher_enrollment_tests PRIVATE qz_launcher qz_service_fakes GTest::gtest qz_gtest_main)
qz_gtest_cases(qz_launcher_enrollment_tests LABELS integration)
