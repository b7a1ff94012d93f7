# A viewer's microphone on the host: qz-client and qz-host on loopback, each in a PipeWire world
# of its own (label audio), and a loopback viewer of the test for the stream's answers.
add_executable(qz_microphone_tests ${CMAKE_CURRENT_SOURCE_DIR}/microphone_test.cpp)
qz_apply_test_flags(qz_microphone_tests)
target_link_libraries(qz_microphone_tests PRIVATE qz_client GTest::gtest qz_gtest_main)
target_compile_definitions(qz_microphone_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>"
                           QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>")
add_dependencies(qz_microphone_tests qz-host qz-client)
gtest_add_tests(TARGET qz_microphone_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/microphone_test.cpp
                TEST_LIST qz_microphone_names)
set_tests_properties(${qz_microphone_names} PROPERTIES LABELS "integration;audio" TIMEOUT 240
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
