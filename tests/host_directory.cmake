# The host's side of the directory (registration, relay credentials, device-code sign-in) against
# the fake directory and the fake account API on loopback, and the Team rendezvous channel
# against a fake Team controller. Runs in a process of its own: the profile directory is resolved
# once per process.
add_executable(qz_host_directory_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/host_directory_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/team_rendezvous_test.cpp)
qz_apply_test_flags(qz_host_directory_tests)
target_link_libraries(qz_host_directory_tests PRIVATE qz_service_fakes qz_host OpenSSL::SSL GTest::gtest qz_gtest_main)
gtest_add_tests(TARGET qz_host_directory_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/host_directory_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/team_rendezvous_test.cpp
  TEST_LIST qz_host_directory_names)
set_tests_properties(${qz_host_directory_names} PROPERTIES LABELS "integration")

# An incoming notice arming a real rendezvous on the host's media socket, proved by a viewer,
# inside a network namespace of its own (label netns; skips without root or ip).
add_executable(qz_host_rendezvous_netns_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/host_rendezvous_netns_test.cpp)
qz_apply_test_flags(qz_host_rendezvous_netns_tests)
target_link_libraries(qz_host_rendezvous_netns_tests PRIVATE qz_service_fakes qz_host OpenSSL::SSL GTest::gtest qz_gtest_main)
qz_gtest_cases(qz_host_rendezvous_netns_tests LABELS integration netns)
