# Desktop input and clipboard against real X servers (Xvfb): the host's injector and input
# thread with a recording client of the tests, and the X clipboard with xclip.
pkg_check_modules(QZ_TEST_INPUT REQUIRED IMPORTED_TARGET xcb xcb-xtest)

add_executable(qz_input_x11_tests ${CMAKE_CURRENT_SOURCE_DIR}/input_x11_test.cpp)
qz_apply_test_flags(qz_input_x11_tests)
target_link_libraries(qz_input_x11_tests PRIVATE qz_host PkgConfig::QZ_TEST_INPUT GTest::gtest qz_gtest_main)
gtest_add_tests(TARGET qz_input_x11_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/input_x11_test.cpp TEST_LIST names)
set_tests_properties(${names} PROPERTIES LABELS "integration;x11" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
