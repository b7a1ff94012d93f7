# The launcher's Computers tab end to end under Xvfb (Mesa's software Vulkan driver): a real
# qz-host registered with the fake directory, the launcher signed in to the fake hosted service,
# a double-click that starts the real qz-client beside it, and the viewer's end noticed.
pkg_check_modules(QZ_TEST_COMPUTERS_X11 REQUIRED IMPORTED_TARGET xcb xcb-xtest)
add_executable(qz_launcher_computers_tests ${CMAKE_CURRENT_SOURCE_DIR}/launcher_computers_test.cpp)
qz_apply_test_flags(qz_launcher_computers_tests)
target_link_libraries(qz_launcher_computers_tests PRIVATE qz_service_fakes qz_launcher PkgConfig::QZ_TEST_COMPUTERS_X11
  GTest::gtest qz_gtest_main)
target_compile_definitions(qz_launcher_computers_tests PRIVATE QZ_LAUNCHER_BIN="$<TARGET_FILE:qz-launcher>"
  QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_launcher_computers_tests qz-launcher qz-client qz-host)
gtest_add_tests(TARGET qz_launcher_computers_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/launcher_computers_test.cpp
  TEST_LIST qz_launcher_computers_names)
set_tests_properties(${qz_launcher_computers_names} PROPERTIES LABELS "integration;x11" TIMEOUT 240
  ENVIRONMENT "QUENZEL_UPNP=0;QUENZEL_STUN_SERVER=none" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
