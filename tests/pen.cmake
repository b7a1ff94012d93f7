# The viewer's tablet pen reader on a private Xvfb (label x11).
add_executable(qz_pen_x11_tests ${CMAKE_CURRENT_SOURCE_DIR}/pen_x11_test.cpp)
qz_apply_test_flags(qz_pen_x11_tests)
target_link_libraries(qz_pen_x11_tests PRIVATE qz_client GTest::gtest qz_gtest_main)
gtest_add_tests(TARGET qz_pen_x11_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pen_x11_test.cpp TEST_LIST qz_pen_names)
set_tests_properties(${qz_pen_names} PROPERTIES LABELS "integration;x11" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
