# Capture groups end to end: the persistent host's service group registry, its group actor and the
# broker's group capture over a real desktop-session worker under a private Xvfb, whose sockets the
# test hands to the route state as the root supervisor would.
set(qz_capture_group_test_sources ${CMAKE_CURRENT_SOURCE_DIR}/capture_group_test.cpp)
add_executable(qz_capture_group_tests ${qz_capture_group_test_sources})
qz_apply_test_flags(qz_capture_group_tests)
target_link_libraries(qz_capture_group_tests PRIVATE qz_host qz_client GTest::gtest qz_gtest_main PkgConfig::QZ_TEST_X11)
target_compile_definitions(qz_capture_group_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_capture_group_tests qz-host)
gtest_add_tests(TARGET qz_capture_group_tests SOURCES ${qz_capture_group_test_sources} TEST_LIST qz_capture_group_names)
set_tests_properties(${qz_capture_group_names} PROPERTIES LABELS "integration;x11" TIMEOUT 240
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
