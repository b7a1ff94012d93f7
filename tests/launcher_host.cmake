# The launcher's control of the programs beside it: the host program checks and the three host
# starts, and the support children with their launch line and events, against a scripted fake
# child (tests/support/fake_child.cpp, copied under the name a case needs) and the built qz-host.
add_executable(qz-test-fake-child ${CMAKE_CURRENT_SOURCE_DIR}/support/fake_child.cpp)
qz_apply_test_flags(qz-test-fake-child)
add_executable(qz_launcher_host_tests ${CMAKE_CURRENT_SOURCE_DIR}/launcher_host_test.cpp)
qz_apply_test_flags(qz_launcher_host_tests)
target_link_libraries(qz_launcher_host_tests PRIVATE qz_launcher qz_service_fakes GTest::gtest qz_gtest_main)
target_compile_definitions(qz_launcher_host_tests PRIVATE QZ_FAKE_CHILD_BIN="$<TARGET_FILE:qz-test-fake-child>"
                           QZ_HOST_BIN="$<TARGET_FILE:qz-host>" QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>")
add_dependencies(qz_launcher_host_tests qz-test-fake-child qz-host qz-client)
qz_gtest_cases(qz_launcher_host_tests LABELS integration x11)
