# Remote access at the Linux sign-in screen: the launcher's system layer against a root-owned
# tree of scripted systemctl, loginctl and pkexec, with the attended service's protected-file
# check (it runs as root; without root it skips).
add_executable(qz_session_setup_tests ${CMAKE_CURRENT_SOURCE_DIR}/session_setup_test.cpp)
qz_apply_test_flags(qz_session_setup_tests)
target_link_libraries(qz_session_setup_tests PRIVATE qz_launcher qz_host GTest::gtest qz_gtest_main)
qz_gtest_cases(qz_session_setup_tests LABELS integration)
