# The viewer window switching the host's displays, end to end: qz-host on an X server with two
# monitors, qz-client's window on another.
add_executable(qz_display_e2e_tests ${CMAKE_CURRENT_SOURCE_DIR}/display_e2e_test.cpp)
qz_apply_test_flags(qz_display_e2e_tests)
target_link_libraries(qz_display_e2e_tests PRIVATE qz_codec qz_stream PkgConfig::QZ_TEST_X11 PkgConfig::QZ_TEST_INPUT
                      GTest::gtest qz_gtest_main)
target_compile_definitions(qz_display_e2e_tests PRIVATE QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>"
                           QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_display_e2e_tests qz-client qz-host)
gtest_add_tests(TARGET qz_display_e2e_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/display_e2e_test.cpp
                TEST_LIST names)
set_tests_properties(${names} PROPERTIES LABELS "integration;x11" TIMEOUT 300 ENVIRONMENT "QUENZEL_UPNP=0"
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
