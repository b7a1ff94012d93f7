# The persistent host end to end as root: qz-test-supervisor starts qz-host --linux-session-host
# as the test user on an enrolled profile, with a worker in the desktop's Xvfb, the fake Team
# controller on loopback, and qz-client choosing the Team host.
add_executable(qz_persistent_host_tests ${CMAKE_CURRENT_SOURCE_DIR}/persistent/host_test.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/persistent/attended_test.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/persistent/owner_streams_test.cpp)
qz_apply_test_flags(qz_persistent_host_tests)
target_link_libraries(qz_persistent_host_tests PRIVATE qz_service_fakes qz_host qz_client OpenSSL::SSL GTest::gtest
                      qz_gtest_main PkgConfig::QZ_TEST_X11 PkgConfig::QZ_TEST_INPUT)
target_compile_definitions(qz_persistent_host_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>"
                           QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>"
                           QZ_SUPERVISOR_BIN="$<TARGET_FILE:qz-test-supervisor>")
add_dependencies(qz_persistent_host_tests qz-host qz-client qz-test-supervisor)
qz_gtest_cases(qz_persistent_host_tests LABELS "integration;x11" PROPERTIES TIMEOUT 240)

# The same chain with the viewer's window on a second Xvfb and its picture read back, as one
# program that scripts/persistent-job runs (a tool of the tests, never installed).
add_executable(qz-test-persistent-job ${CMAKE_CURRENT_SOURCE_DIR}/persistent/job_main.cpp)
qz_apply_test_flags(qz-test-persistent-job)
target_link_libraries(qz-test-persistent-job PRIVATE qz_service_fakes qz_host OpenSSL::SSL PkgConfig::QZ_TEST_X11)
target_compile_definitions(qz-test-persistent-job PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>"
                           QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>"
                           QZ_SUPERVISOR_BIN="$<TARGET_FILE:qz-test-supervisor>")
set_target_properties(qz-test-persistent-job PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(qz-test-persistent-job qz-host qz-client qz-test-supervisor)
