# The media sender against a real QUIC peer on loopback: the viewer side of each test is a QUIC
# connection on the same machine that reads the datagrams and streams the host sends.
add_executable(qz_media_quic_tests ${CMAKE_CURRENT_SOURCE_DIR}/media_quic_test.cpp)
qz_apply_test_flags(qz_media_quic_tests)
target_link_libraries(qz_media_quic_tests PRIVATE qz_host GTest::gtest qz_gtest_main)
gtest_add_tests(TARGET qz_media_quic_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/media_quic_test.cpp
                TEST_LIST qz_media_quic_names)
set_tests_properties(${qz_media_quic_names} PROPERTIES LABELS "integration" TIMEOUT 240)
