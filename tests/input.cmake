# Desktop input and clipboard against real X servers (Xvfb): the host's injector and input
# thread with a recording client of the tests, and the X clipboard with xclip.
pkg_check_modules(QZ_TEST_INPUT REQUIRED IMPORTED_TARGET xcb xcb-xtest)

add_executable(qz_input_x11_tests ${CMAKE_CURRENT_SOURCE_DIR}/input_x11_test.cpp)
qz_apply_test_flags(qz_input_x11_tests)
target_link_libraries(qz_input_x11_tests PRIVATE qz_host PkgConfig::QZ_TEST_INPUT GTest::gtest qz_gtest_main)
gtest_add_tests(TARGET qz_input_x11_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/input_x11_test.cpp TEST_LIST names)
set_tests_properties(${names} PROPERTIES LABELS "integration;x11" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

# End to end: qz-host on one Xvfb, qz-client's window on another.
add_executable(qz_input_e2e_tests ${CMAKE_CURRENT_SOURCE_DIR}/input_e2e_test.cpp)
qz_apply_test_flags(qz_input_e2e_tests)
target_link_libraries(qz_input_e2e_tests PRIVATE qz_stream PkgConfig::QZ_TEST_X11 PkgConfig::QZ_TEST_INPUT GTest::gtest
                      qz_gtest_main)
target_compile_definitions(qz_input_e2e_tests PRIVATE QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>"
                           QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_input_e2e_tests qz-client qz-host)
gtest_add_tests(TARGET qz_input_e2e_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/input_e2e_test.cpp TEST_LIST e2e_names)
set_tests_properties(${e2e_names} PROPERTIES LABELS "integration;x11" TIMEOUT 300 ENVIRONMENT "QUENZEL_UPNP=0"
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
