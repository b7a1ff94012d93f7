# Split view and fullscreen of the viewer window under Xvfb with Mesa's software Vulkan driver
# (label x11): a window per host display, the viewport asked for, and the whole picture through
# fullscreen and back with and without a window manager.
add_executable(qz_split_window_tests ${CMAKE_CURRENT_SOURCE_DIR}/split_window_test.cpp)
qz_apply_test_flags(qz_split_window_tests)
target_link_libraries(qz_split_window_tests PRIVATE qz_client qz_test_loopback_host PkgConfig::QZ_TEST_X11
                      PkgConfig::QZ_TEST_CHROME GTest::gtest qz_gtest_main)
target_compile_definitions(qz_split_window_tests PRIVATE QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>"
                           QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_split_window_tests qz-client)
gtest_add_tests(TARGET qz_split_window_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/split_window_test.cpp
  TEST_LIST qz_split_window_names)
# Each takes about a second; the bound ends a window shell stuck waiting on the X server early
# (scripts/test then runs it again alone).
set_tests_properties(${qz_split_window_names} PROPERTIES LABELS "integration;x11" TIMEOUT 240
  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
