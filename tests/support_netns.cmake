# A support session across network namespaces the test makes: a private LAN with direct
# candidates, and public-range addresses with coturn serving STUN and TURN, the viewer's
# punches counted and the session run through the dedicated relay (label netns; skips without
# root, ip, nft or turnserver). The viewer there is the test's own, then the real qz-client.
add_executable(qz_support_netns_tests ${CMAKE_CURRENT_SOURCE_DIR}/support_netns_test.cpp)
qz_apply_test_flags(qz_support_netns_tests)
target_link_libraries(qz_support_netns_tests PRIVATE qz_service_fakes qz_client qz_host qz_launcher OpenSSL::SSL GTest::gtest
                      qz_gtest_main)
target_compile_definitions(qz_support_netns_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>"
                           QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>")
add_dependencies(qz_support_netns_tests qz-host qz-client qz-launcher)
# Each of the two runs inside is bounded at 200 s by the test itself, inside this limit.
qz_gtest_cases(qz_support_netns_tests LABELS "integration;netns" PROPERTIES TIMEOUT 450 ENVIRONMENT QUENZEL_UPNP=0)
