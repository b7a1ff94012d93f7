# The directory protocol against its fakes on loopback (tests/fakes/directory*, account_api*):
# the WebSocket, TLS WebSocket and QUIC carriers, the ask, the credential store's legacy
# migration and the device identity request. The race against blackholed and refused targets
# needs network namespaces (label netns) and skips without them.
function(qz_directory_integration target labels)
  add_executable(${target} ${ARGN})
  qz_apply_test_flags(${target})
  target_link_libraries(${target} PRIVATE qz_service_fakes qz_stream OpenSSL::SSL GTest::gtest qz_gtest_main)
  qz_gtest_cases(${target} LABELS ${labels})
endfunction()

qz_directory_integration(qz_directory_tests "integration"
  ${CMAKE_CURRENT_SOURCE_DIR}/directory_carrier_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/directory_ask_test.cpp)

qz_directory_integration(qz_directory_netns_tests "integration;netns"
  ${CMAKE_CURRENT_SOURCE_DIR}/directory_netns_test.cpp)
