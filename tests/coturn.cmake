# STUN, TURN, the shared media socket and its refresher against a real coturn that each test
# starts on 127.0.0.1 (tests/coturn/coturn.hpp); the tests skip when turnserver is missing.
set(qz_coturn_sources ${CMAKE_CURRENT_SOURCE_DIR}/coturn/coturn_test.cpp
                      ${CMAKE_CURRENT_SOURCE_DIR}/coturn/reach_relay_test.cpp)
add_executable(qz_coturn_tests ${qz_coturn_sources})
qz_apply_test_flags(qz_coturn_tests)
target_link_libraries(qz_coturn_tests PRIVATE qz_net GTest::gtest qz_gtest_main)
gtest_add_tests(TARGET qz_coturn_tests SOURCES ${qz_coturn_sources} TEST_LIST qz_coturn_names)
set_tests_properties(${qz_coturn_names} PROPERTIES LABELS "integration" TIMEOUT 240
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
