# The viewer's session driver against a small loopback host that speaks the host's records, and
# the qz-client program run end to end against it.
add_library(qz_test_loopback_host STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/loopback_host.cpp)
qz_apply_test_flags(qz_test_loopback_host)
target_link_libraries(qz_test_loopback_host PUBLIC qz_host)

add_executable(qz_client_session_tests ${CMAKE_CURRENT_SOURCE_DIR}/client_session_test.cpp)
qz_apply_test_flags(qz_client_session_tests)
target_link_libraries(qz_client_session_tests PRIVATE qz_test_loopback_host qz_client GTest::gtest qz_gtest_main)
target_compile_definitions(qz_client_session_tests PRIVATE QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>"
                           QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_client_session_tests qz-client qz-host)
gtest_add_tests(TARGET qz_client_session_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/client_session_test.cpp
                TEST_LIST qz_client_session_names)
set_tests_properties(${qz_client_session_names} PROPERTIES LABELS "integration" TIMEOUT 240
                     ENVIRONMENT "QUENZEL_UPNP=0")

# The tray item on a private session bus, and the launcher hand-off.
add_executable(qz_client_tray_tests ${CMAKE_CURRENT_SOURCE_DIR}/tray_test.cpp)
qz_apply_test_flags(qz_client_tray_tests)
target_link_libraries(qz_client_tray_tests PRIVATE qz_client GTest::gtest qz_gtest_main)
gtest_add_tests(TARGET qz_client_tray_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tray_test.cpp
                TEST_LIST qz_client_tray_names)
set_tests_properties(${qz_client_tray_names} PROPERTIES LABELS "integration" TIMEOUT 240
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

# qz-client against qz-host.
add_executable(qz_client_host_tests ${CMAKE_CURRENT_SOURCE_DIR}/client_host_test.cpp)
qz_apply_test_flags(qz_client_host_tests)
target_link_libraries(qz_client_host_tests PRIVATE qz_test_loopback_host qz_stream GTest::gtest qz_gtest_main)
target_compile_definitions(qz_client_host_tests PRIVATE QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>"
                           QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_client_host_tests qz-client qz-host)
gtest_add_tests(TARGET qz_client_host_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/client_host_test.cpp
                TEST_LIST qz_client_host_names)
set_tests_properties(${qz_client_host_names} PROPERTIES LABELS "integration" TIMEOUT 240)
