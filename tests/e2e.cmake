# qz-host and qz-client on one machine with the viewer window on a private Xvfb (Mesa's software
# Vulkan driver): the window is read back and must show the host's synthetic picture.
# qz-window-shot is the same read-back as a program, for scripts/main-job.
add_executable(qz-window-shot ${CMAKE_CURRENT_SOURCE_DIR}/support/window_shot_main.cpp)
qz_apply_test_flags(qz-window-shot)
target_link_libraries(qz-window-shot PRIVATE PkgConfig::QZ_TEST_X11)
set_target_properties(qz-window-shot PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

add_executable(qz_e2e_window_tests ${CMAKE_CURRENT_SOURCE_DIR}/e2e_window_test.cpp)
qz_apply_test_flags(qz_e2e_window_tests)
target_link_libraries(qz_e2e_window_tests PRIVATE qz_stream PkgConfig::QZ_TEST_X11 GTest::gtest qz_gtest_main)
target_compile_definitions(qz_e2e_window_tests PRIVATE QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>"
                           QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_e2e_window_tests qz-client qz-host)
gtest_add_tests(TARGET qz_e2e_window_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e_window_test.cpp
                TEST_LIST qz_e2e_window_names)
set_tests_properties(${qz_e2e_window_names} PROPERTIES LABELS "integration;x11" TIMEOUT 240
                     ENVIRONMENT "QUENZEL_UPNP=0" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

# The viewer's own title bar, its menu and dialogs, driven with XTEST.
pkg_check_modules(QZ_TEST_CHROME REQUIRED IMPORTED_TARGET xcb xcb-xtest xcb-shape xcb-damage)
add_executable(qz_titlebar_window_tests ${CMAKE_CURRENT_SOURCE_DIR}/titlebar_window_test.cpp)
qz_apply_test_flags(qz_titlebar_window_tests)
target_link_libraries(qz_titlebar_window_tests PRIVATE qz_stream PkgConfig::QZ_TEST_X11 PkgConfig::QZ_TEST_CHROME
                      GTest::gtest qz_gtest_main)
target_compile_definitions(qz_titlebar_window_tests PRIVATE QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>"
                           QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_titlebar_window_tests qz-client qz-host)
# The host's pointer over the picture is read back with XFixes after an XTEST move.
target_link_libraries(qz_e2e_window_tests PRIVATE PkgConfig::QZ_TEST_CHROME)
gtest_add_tests(TARGET qz_titlebar_window_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/titlebar_window_test.cpp
                TEST_LIST qz_titlebar_window_names)
# Each step reads the viewer's state back from its pictures, which may still be a frame drawn
# before the viewer took the step's input: the tests run alone, where that gap stays short.
set_tests_properties(${qz_titlebar_window_names} PROPERTIES LABELS "integration;x11" TIMEOUT 240 RUN_SERIAL TRUE
                     ENVIRONMENT "QUENZEL_UPNP=0" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
