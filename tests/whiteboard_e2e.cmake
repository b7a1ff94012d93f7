# A viewer's whiteboard on the host's real screen: qz-host --capture --require-managed-host on an
# Xvfb (under picom where installed) behind a tap that counts its PutImage requests, a Team owner
# with control on loopback sending the board (labels integration, x11).
pkg_check_modules(QZ_TEST_WHITEBOARD_E2E REQUIRED IMPORTED_TARGET xcb xcb-xtest xcb-shape)
add_executable(qz_whiteboard_e2e_tests ${CMAKE_CURRENT_SOURCE_DIR}/whiteboard_e2e_test.cpp)
qz_apply_test_flags(qz_whiteboard_e2e_tests)
target_link_libraries(qz_whiteboard_e2e_tests PRIVATE qz_service_fakes qz_host qz_client OpenSSL::SSL PkgConfig::QZ_TEST_WHITEBOARD_E2E
                      GTest::gtest qz_gtest_main)
target_compile_definitions(qz_whiteboard_e2e_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_whiteboard_e2e_tests qz-host)
qz_gtest_cases(qz_whiteboard_e2e_tests LABELS integration x11 PROPERTIES TIMEOUT 240 ENVIRONMENT QUENZEL_UPNP=0)
