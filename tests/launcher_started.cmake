# The launcher started as its main starts it, on a private profile (read once a process, so a
# program of its own), driven headless through its frame, App::apply and the background pass.
add_executable(qz_launcher_started_tests ${CMAKE_CURRENT_SOURCE_DIR}/launcher_started_test.cpp)
qz_apply_test_flags(qz_launcher_started_tests)
target_link_libraries(qz_launcher_started_tests PRIVATE qz_launcher qz_service_fakes qz_stream GTest::gtest qz_gtest_main)
qz_gtest_cases(qz_launcher_started_tests LABELS integration)
