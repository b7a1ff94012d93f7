# The launcher's attended control client against the persistent service's end of the socket (the
# real attended server and a scripted one) on root-owned trust fixtures, run as the enrolled user.
add_executable(qz_launcher_attended_tests ${CMAKE_CURRENT_SOURCE_DIR}/launcher_attended_test.cpp)
qz_apply_test_flags(qz_launcher_attended_tests)
target_link_libraries(qz_launcher_attended_tests PRIVATE qz_launcher qz_host GTest::gtest qz_gtest_main)
qz_gtest_cases(qz_launcher_attended_tests LABELS integration root)
# The installed service's stand-in for the run at the real paths: the attended server alone.
add_executable(qz-test-attended-service ${CMAKE_CURRENT_SOURCE_DIR}/support/attended_service.cpp)
qz_apply_test_flags(qz-test-attended-service)
target_link_libraries(qz-test-attended-service PRIVATE qz_host)
target_compile_definitions(qz_launcher_attended_tests PRIVATE
                           QZ_ATTENDED_SERVICE_BIN="$<TARGET_FILE:qz-test-attended-service>")
add_dependencies(qz_launcher_attended_tests qz-test-attended-service)
