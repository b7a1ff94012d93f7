# The launcher as a desktop program under Xvfb with Mesa's software Vulkan driver and a private
# session bus with a stand-in tray watcher (label x11): its window, shape, single instance, tray
# and the kit gallery.
pkg_check_modules(QZ_TEST_LAUNCHER_X11 REQUIRED IMPORTED_TARGET xcb xcb-shape xcb-xtest)
add_executable(qz_launcher_window_tests ${CMAKE_CURRENT_SOURCE_DIR}/launcher_window_test.cpp)
qz_apply_test_flags(qz_launcher_window_tests)
target_link_libraries(qz_launcher_window_tests PRIVATE qz_launcher PkgConfig::QZ_TEST_LAUNCHER_X11 SDBusCpp::sdbus-c++
  GTest::gtest qz_gtest_main)
target_compile_definitions(qz_launcher_window_tests PRIVATE QZ_LAUNCHER_PROGRAM="$<TARGET_FILE:qz-launcher>")
add_dependencies(qz_launcher_window_tests qz-launcher)
gtest_add_tests(TARGET qz_launcher_window_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/launcher_window_test.cpp
  TEST_LIST qz_launcher_window_names)
set_tests_properties(${qz_launcher_window_names} PROPERTIES LABELS "integration;x11" TIMEOUT 240
  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

add_executable(qz_launcher_kit_tests ${CMAKE_CURRENT_SOURCE_DIR}/launcher_kit_gallery_test.cpp)
qz_apply_test_flags(qz_launcher_kit_tests)
target_link_libraries(qz_launcher_kit_tests PRIVATE qz_launcher PkgConfig::QZ_TEST_LAUNCHER_X11 GTest::gtest qz_gtest_main)
gtest_add_tests(TARGET qz_launcher_kit_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/launcher_kit_gallery_test.cpp
  TEST_LIST qz_launcher_kit_names)
set_tests_properties(${qz_launcher_kit_names} PROPERTIES LABELS "integration;x11" TIMEOUT 240
  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

# The launcher's own frame in a window with the pointer never moving: results taken as they
# come, and every page in every language drawn inside its cards with real glyphs.
add_executable(qz_launcher_live_tests ${CMAKE_CURRENT_SOURCE_DIR}/launcher_live_window_test.cpp)
qz_apply_test_flags(qz_launcher_live_tests)
target_link_libraries(qz_launcher_live_tests PRIVATE qz_launcher PkgConfig::QZ_TEST_LAUNCHER_X11 GTest::gtest qz_gtest_main)
gtest_add_tests(TARGET qz_launcher_live_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/launcher_live_window_test.cpp
  TEST_LIST qz_launcher_live_names)
set_tests_properties(${qz_launcher_live_names} PROPERTIES LABELS "integration;x11" TIMEOUT 240
  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
