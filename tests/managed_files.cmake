# A real qz-host as a managed Team host sharing a folder under Xvfb, against the fake Team
# controller, with the viewer's own directory lookup, dial, admission, file transfer, session
# tools and File box code on the other end.
add_executable(qz_managed_files_tests ${CMAKE_CURRENT_SOURCE_DIR}/managed_files/managed_files_test.cpp)
qz_apply_test_flags(qz_managed_files_tests)
target_link_libraries(qz_managed_files_tests PRIVATE qz_service_fakes qz_client OpenSSL::SSL GTest::gtest qz_gtest_main)
target_compile_definitions(qz_managed_files_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_managed_files_tests qz-host)
qz_gtest_cases(qz_managed_files_tests LABELS "integration;x11")
