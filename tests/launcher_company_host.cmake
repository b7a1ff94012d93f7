# Registering this computer with a company from the launcher, against the fake Team service over
# https with a fake browser opener; a program of its own, as its profile is resolved once.
add_executable(qz_launcher_company_host_tests ${CMAKE_CURRENT_SOURCE_DIR}/launcher_company_host_test.cpp)
qz_apply_test_flags(qz_launcher_company_host_tests)
target_link_libraries(qz_launcher_company_host_tests PRIVATE qz_launcher qz_service_fakes GTest::gtest qz_gtest_main)
qz_gtest_cases(qz_launcher_company_host_tests LABELS integration)
