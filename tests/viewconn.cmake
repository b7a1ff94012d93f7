# The viewer's connection set-up end to end: the direct ask, the lookups and rediscovery against
# the fake directory (QUIC carrier, so no credential is involved), loopback test hosts, and relay
# fallback through a real coturn with an allocating host (skipped when turnserver is missing).
set(qz_viewconn_sources ${CMAKE_CURRENT_SOURCE_DIR}/viewconn_test.cpp)
add_executable(qz_viewconn_tests ${qz_viewconn_sources})
qz_apply_test_flags(qz_viewconn_tests)
target_link_libraries(qz_viewconn_tests PRIVATE qz_service_fakes qz_client OpenSSL::SSL GTest::gtest qz_gtest_main)
gtest_add_tests(TARGET qz_viewconn_tests SOURCES ${qz_viewconn_sources} TEST_LIST qz_viewconn_names)
set_tests_properties(${qz_viewconn_names} PROPERTIES LABELS "integration" TIMEOUT 240
                     ENVIRONMENT "QUENZEL_UPNP=0" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

# Real qz-client and qz-host programs against the fake directory (and its account API).
function(qz_viewconn_programs target labels timeout)
  add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/${ARGN})
  qz_apply_test_flags(${target})
  target_link_libraries(${target} PRIVATE qz_service_fakes qz_stream OpenSSL::SSL GTest::gtest qz_gtest_main)
  target_compile_definitions(${target} PRIVATE QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>"
                             QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
  add_dependencies(${target} qz-client qz-host)
  qz_gtest_cases(${target} LABELS ${labels} PROPERTIES TIMEOUT ${timeout} ENVIRONMENT QUENZEL_UPNP=0)
endfunction()

# qz-client --host against the fake directory with a real qz-host registered by hand.
qz_viewconn_programs(qz_viewconn_client_tests integration 240 viewconn_client_test.cpp)

# A viewer started on the relay promoting to the direct path once nftables lets it through: real
# qz-host, qz-client and coturn in network namespaces the test makes (label netns; skips without
# root, ip, nft or turnserver).
qz_viewconn_programs(qz_promotion_netns_tests "integration;netns" 240 promotion_netns_test.cpp)

# The viewer's punch data across namespaces (a miniupnpd router, a public-range WAN block): run
# by tests/netns/router.sh inside its LAN namespace, not on its own.
add_executable(qz_viewconn_netns_tests ${CMAKE_CURRENT_SOURCE_DIR}/viewconn_netns_test.cpp)
qz_apply_test_flags(qz_viewconn_netns_tests)
target_link_libraries(qz_viewconn_netns_tests PRIVATE qz_service_fakes qz_client OpenSSL::SSL GTest::gtest qz_gtest_main)
