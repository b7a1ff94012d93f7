# The account's inventory against a real qz-host signed in with --login and registered with the
# fake directory over WebSocket and QUIC, beside the hosted event stream that hears of the same
# registry's changes.
add_executable(qz_inventory_runs_tests ${CMAKE_CURRENT_SOURCE_DIR}/inventory_runs/inventory_host_test.cpp)
qz_apply_test_flags(qz_inventory_runs_tests)
target_link_libraries(qz_inventory_runs_tests PRIVATE qz_service_fakes qz_stream OpenSSL::SSL GTest::gtest qz_gtest_main)
target_compile_definitions(qz_inventory_runs_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_inventory_runs_tests qz-host)
qz_gtest_cases(qz_inventory_runs_tests LABELS integration)
