# The launcher's Security page against the host's approval gate and local-actions server in the
# same process (private temporary directories, no network).
add_executable(qz_launcher_security_tests ${CMAKE_CURRENT_SOURCE_DIR}/launcher_security_test.cpp)
qz_apply_test_flags(qz_launcher_security_tests)
target_link_libraries(qz_launcher_security_tests PRIVATE qz_host qz_launcher qz_stream GTest::gtest qz_gtest_main)
qz_gtest_cases(qz_launcher_security_tests LABELS integration)
