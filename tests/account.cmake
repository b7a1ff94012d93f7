# The account exchanges and the inventory event stream against their fakes on loopback
# (tests/fakes/account_api*, inventory_events*).
add_executable(qz_account_tests ${CMAKE_CURRENT_SOURCE_DIR}/account_api_test.cpp
                                ${CMAKE_CURRENT_SOURCE_DIR}/inventory_events_test.cpp
                                ${CMAKE_CURRENT_SOURCE_DIR}/inventory_directory_test.cpp)
qz_apply_test_flags(qz_account_tests)
target_link_libraries(qz_account_tests PRIVATE qz_service_fakes qz_stream OpenSSL::SSL GTest::gtest qz_gtest_main)
qz_gtest_cases(qz_account_tests LABELS integration)
