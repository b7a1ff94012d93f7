# A real qz-host as a managed Team host sharing a folder under Xvfb, against the fake Team
# controller, with the viewer's own directory lookup, dial, admission, file transfer, session
# tools and File box code on the other end.
add_executable(qz_managed_files_tests ${CMAKE_CURRENT_SOURCE_DIR}/managed_files/managed_files_test.cpp)
qz_apply_test_flags(qz_managed_files_tests)
target_link_libraries(qz_managed_files_tests PRIVATE qz_service_fakes qz_client OpenSSL::SSL GTest::gtest qz_gtest_main)
target_compile_definitions(qz_managed_files_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_managed_files_tests qz-host)
qz_gtest_cases(qz_managed_files_tests LABELS "integration;x11")

# The viewer's file browser in File box mode against the same real managed host, on a private
# Xvfb driven with XTEST.
add_executable(qz_file_box_window_tests ${CMAKE_CURRENT_SOURCE_DIR}/managed_files/file_box_window_test.cpp)
qz_apply_test_flags(qz_file_box_window_tests)
target_link_libraries(qz_file_box_window_tests PRIVATE qz_service_fakes qz_stream PkgConfig::QZ_TEST_X11
                      PkgConfig::QZ_TEST_CHROME OpenSSL::SSL
                      GTest::gtest qz_gtest_main)
target_compile_definitions(qz_file_box_window_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>"
                                                            QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>")
add_dependencies(qz_file_box_window_tests qz-host qz-client)
qz_gtest_cases(qz_file_box_window_tests LABELS "integration;x11" PROPERTIES TIMEOUT 240)
