# The desktop-session worker: the test supervisor (a tool of the tests, never installed) and the
# worker under a private Xvfb, driven from the broker's side of its two sockets.
add_executable(qz-test-route-probe ${CMAKE_CURRENT_SOURCE_DIR}/supervisor/probe.cpp)
qz_apply_test_flags(qz-test-route-probe)
target_link_libraries(qz-test-route-probe PRIVATE qz_host)
set_target_properties(qz-test-route-probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_executable(qz-test-supervisor ${CMAKE_CURRENT_SOURCE_DIR}/supervisor/main.cpp ${CMAKE_CURRENT_SOURCE_DIR}/supervisor/route.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/supervisor/host.cpp ${CMAKE_CURRENT_SOURCE_DIR}/supervisor/account.cpp)
qz_apply_test_flags(qz-test-supervisor)
target_link_libraries(qz-test-supervisor PRIVATE qz_host)
target_compile_definitions(qz-test-supervisor PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>"
                           QZ_ROUTE_PROBE_BIN="$<TARGET_FILE:qz-test-route-probe>")
set_target_properties(qz-test-supervisor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(qz-test-supervisor qz-host qz-test-route-probe)

set(qz_worker_test_sources ${CMAKE_CURRENT_SOURCE_DIR}/worker_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/supervisor_host_test.cpp)
add_executable(qz_worker_tests ${qz_worker_test_sources})
qz_apply_test_flags(qz_worker_tests)
target_link_libraries(qz_worker_tests PRIVATE qz_host qz_client GTest::gtest qz_gtest_main PkgConfig::QZ_TEST_X11)
target_compile_definitions(qz_worker_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>"
                           QZ_SUPERVISOR_BIN="$<TARGET_FILE:qz-test-supervisor>"
                           QZ_ROUTE_PROBE_BIN="$<TARGET_FILE:qz-test-route-probe>")
add_dependencies(qz_worker_tests qz-host qz-test-supervisor qz-test-route-probe)
gtest_add_tests(TARGET qz_worker_tests SOURCES ${qz_worker_test_sources} TEST_LIST qz_worker_names)
set_tests_properties(${qz_worker_names} PROPERTIES LABELS "integration;x11" TIMEOUT 240
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
