# The desktop-session worker: the test supervisor (a tool of the tests, never installed) and the
# worker under a private Xvfb, driven from the broker's side of its two sockets.
add_executable(qz-test-supervisor ${CMAKE_CURRENT_SOURCE_DIR}/supervisor/main.cpp)
qz_apply_test_flags(qz-test-supervisor)
target_link_libraries(qz-test-supervisor PRIVATE qz_host)
target_compile_definitions(qz-test-supervisor PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
set_target_properties(qz-test-supervisor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(qz-test-supervisor qz-host)

set(qz_worker_test_sources ${CMAKE_CURRENT_SOURCE_DIR}/worker_test.cpp)
add_executable(qz_worker_tests ${qz_worker_test_sources})
qz_apply_test_flags(qz_worker_tests)
target_link_libraries(qz_worker_tests PRIVATE qz_host qz_client GTest::gtest qz_gtest_main PkgConfig::QZ_TEST_X11)
target_compile_definitions(qz_worker_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_worker_tests qz-host)
gtest_add_tests(TARGET qz_worker_tests SOURCES ${qz_worker_test_sources} TEST_LIST qz_worker_names)
set_tests_properties(${qz_worker_names} PROPERTIES LABELS "integration;x11" TIMEOUT 240
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
