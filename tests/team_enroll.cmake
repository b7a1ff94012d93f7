# Team enrollment (stream/enrollment/ and qz-team-enroll): its rules, files and locks on real files, the driver in process
# against the fake Team service over https on a manual clock, and qz-team-enroll as a program
# against the fake over http.
add_executable(qz_team_enroll_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/team_enroll_rules_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/team_enroll_driver_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/team_enroll_program_test.cpp)
qz_apply_test_flags(qz_team_enroll_tests)
target_link_libraries(qz_team_enroll_tests PRIVATE qz_team_enroll qz_service_fakes GTest::gtest qz_gtest_main)
add_dependencies(qz_team_enroll_tests qz-team-enroll)
target_compile_definitions(qz_team_enroll_tests PRIVATE QZ_TEAM_ENROLL_BIN="$<TARGET_FILE:qz-team-enroll>")
qz_gtest_cases(qz_team_enroll_tests LABELS integration)

# The Team employee sign-in reads the profile directory, which a process resolves once: it runs
# in a program of its own with an isolated profile.
add_executable(qz_team_login_tests ${CMAKE_CURRENT_SOURCE_DIR}/team_login_test.cpp)
qz_apply_test_flags(qz_team_login_tests)
target_link_libraries(qz_team_login_tests PRIVATE qz_team_enroll qz_service_fakes GTest::gtest qz_gtest_main)
qz_gtest_cases(qz_team_login_tests LABELS integration)

# The signed-in host registration and the employee's authority read the saved viewer sign-in of
# an ordinary profile (HOME), which a process resolves once: a program of its own.
add_executable(qz_team_request_tests ${CMAKE_CURRENT_SOURCE_DIR}/team_request_test.cpp)
qz_apply_test_flags(qz_team_request_tests)
target_link_libraries(qz_team_request_tests PRIVATE qz_team_enroll qz_service_fakes GTest::gtest qz_gtest_main)
qz_gtest_cases(qz_team_request_tests LABELS integration)
