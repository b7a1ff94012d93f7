# Several viewers of one qz-host typing on its desktop (Xvfb with a recording client of the
# tests): their input reaches the one input thread, which merges it.
pkg_check_modules(QZ_TEST_VIEWERS_X REQUIRED IMPORTED_TARGET xcb xcb-render)
add_executable(qz_viewers_input_tests ${CMAKE_CURRENT_SOURCE_DIR}/viewers_input_test.cpp)
qz_apply_test_flags(qz_viewers_input_tests)
target_link_libraries(qz_viewers_input_tests PRIVATE qz_client PkgConfig::QZ_TEST_VIEWERS_X GTest::gtest qz_gtest_main)
target_compile_definitions(qz_viewers_input_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_viewers_input_tests qz-host)
gtest_add_tests(TARGET qz_viewers_input_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/viewers_input_test.cpp
                TEST_LIST qz_viewers_input_names)
set_tests_properties(${qz_viewers_input_names} PROPERTIES LABELS "integration;x11" TIMEOUT 240
                     ENVIRONMENT "QUENZEL_UPNP=0;QUENZEL_STUN_SERVER=none" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
# The still-frame row watches a minute of the host's clock in one step of up to 150 s.
set_tests_properties(ViewersStill.ASlowAndASilentViewerHoldOneStillDeliveryEachAndOneThatShowedItGetsNoMore
                     PROPERTIES TIMEOUT 390)
