# qz-client's window options (command line and saved settings) against qz-host on a private Xvfb.
pkg_check_modules(QZ_TEST_PERSON REQUIRED IMPORTED_TARGET xcb xcb-xtest xcb-shape xcb-damage)
add_executable(qz_viewer_options_tests ${CMAKE_CURRENT_SOURCE_DIR}/viewer_options_e2e_test.cpp)
qz_apply_test_flags(qz_viewer_options_tests)
target_link_libraries(qz_viewer_options_tests PRIVATE qz_stream PkgConfig::QZ_TEST_X11 PkgConfig::QZ_TEST_PERSON
                      GTest::gtest qz_gtest_main)
target_compile_definitions(qz_viewer_options_tests PRIVATE QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>"
                           QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_viewer_options_tests qz-client qz-host)
gtest_add_tests(TARGET qz_viewer_options_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/viewer_options_e2e_test.cpp
                TEST_LIST qz_viewer_options_names)
set_tests_properties(${qz_viewer_options_names} PROPERTIES LABELS "integration;x11" TIMEOUT 240
                     ENVIRONMENT "QUENZEL_UPNP=0" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
