# qz-client's session tools on a private Xvfb against the loopback test host whose tools requests
# the host's real executor answers (a recording whiteboard, a File box over a temporary folder),
# driven with XTEST; a fake zenity on PATH answers the file pickers (label x11).
add_executable(qz_viewer_tools_e2e_tests ${CMAKE_CURRENT_SOURCE_DIR}/viewer_tools_e2e_test.cpp)
qz_apply_test_flags(qz_viewer_tools_e2e_tests)
target_link_libraries(qz_viewer_tools_e2e_tests PRIVATE qz_test_loopback_host qz_test_tools_peer qz_client qz_stream
                      PkgConfig::QZ_TEST_X11 GTest::gtest qz_gtest_main)
target_compile_definitions(qz_viewer_tools_e2e_tests PRIVATE QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>"
                           QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_viewer_tools_e2e_tests qz-client qz-host)
gtest_add_tests(TARGET qz_viewer_tools_e2e_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/viewer_tools_e2e_test.cpp
                TEST_LIST qz_viewer_tools_e2e_names)
set_tests_properties(${qz_viewer_tools_e2e_names} PROPERTIES LABELS "integration;x11" TIMEOUT 240
                     ENVIRONMENT "QUENZEL_UPNP=0" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
