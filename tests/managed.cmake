# The Team host's admission, lease monitor and controller client against the fake Team
# controller on loopback, with a scripted viewer over QUIC and the injectable clock; and
# qz-host's role arguments as processes on enrolled test profiles; and what each viewer of a
# Team or an ordinary host's session may do on its Xvfb desktop (a recording X client of the
# tests sees the keys).
pkg_check_modules(QZ_TEST_MANAGED_X REQUIRED IMPORTED_TARGET xcb)
add_executable(qz_managed_host_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/managed/managed_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/managed/roles_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/managed/managed_host_e2e_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/managed/session_rights_test.cpp)
qz_apply_test_flags(qz_managed_host_tests)
target_link_libraries(qz_managed_host_tests PRIVATE qz_service_fakes qz_host qz_client OpenSSL::SSL GTest::gtest qz_gtest_main
                      PkgConfig::QZ_TEST_MANAGED_X)
target_compile_definitions(qz_managed_host_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_managed_host_tests qz-host)
qz_gtest_cases(qz_managed_host_tests LABELS integration)
