# qz-host as a program: its command line and exit statuses, its start-up, and loopback viewers
# (QUIC test clients in the test) that it admits, refuses and streams video to, and hostile
# datagrams sent to it and to a qz-client.
# Registration and sign-in run against the fake directory and the fake account API.
set(qz_host_test_sources ${CMAKE_CURRENT_SOURCE_DIR}/host/host_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/host/host_stream_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/host/host_register_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/host/host_hostile_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/host/host_capture_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/host/host_audio_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/host/viewers_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/host/host_support_test.cpp)
add_executable(qz_host_program_tests ${qz_host_test_sources})
qz_apply_test_flags(qz_host_program_tests)
target_link_libraries(qz_host_program_tests PRIVATE qz_service_fakes qz_client qz_host OpenSSL::SSL GTest::gtest qz_gtest_main
                      PkgConfig::QZ_TEST_X11)
target_compile_definitions(qz_host_program_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>"
                           QZ_CLIENT_BIN="$<TARGET_FILE:qz-client>")
add_dependencies(qz_host_program_tests qz-host qz-client)
# The stand-in hardware encoder driver (tests/hwenc.cmake), for a session whose format changes.
target_compile_definitions(qz_host_program_tests PRIVATE QZ_HWENC_FAKES_DIR="${CMAKE_BINARY_DIR}/fakes/hwenc/main")
add_dependencies(qz_host_program_tests qz_hwenc_fake_nvenc qz_hwenc_fake_cuda)
gtest_add_tests(TARGET qz_host_program_tests SOURCES ${qz_host_test_sources} TEST_LIST qz_host_names)
# The flood and stream rows each hold one 220 s step (qz_base::LongStep) beside their other steps.
set_tests_properties(${qz_host_names} PROPERTIES LABELS "integration" TIMEOUT 480
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
# The sharing tests need an X server or a PipeWire world and carry that label too.
set(qz_host_x11_names ${qz_host_names})
list(FILTER qz_host_x11_names INCLUDE REGEX "^(HostCapture\\.(ViewerSwitches|DisplayIndex|AHostThatCannotWrite|ViewersAfterTheDesktopChanged)|HostSupport\\.RequiredApproval)")
set(qz_host_audio_names ${qz_host_names})
list(FILTER qz_host_audio_names INCLUDE REGEX "^HostAudio\\.")
set_tests_properties(${qz_host_x11_names} PROPERTIES LABELS "integration;x11")
set_tests_properties(${qz_host_audio_names} PROPERTIES LABELS "integration;audio")

# qz-host sharing through the fake desktop portal and a real PipeWire stream (label audio: the
# PipeWire world of the tests).
add_executable(qz_host_portal_tests ${CMAKE_CURRENT_SOURCE_DIR}/host/host_portal_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_portal.cpp ${CMAKE_CURRENT_SOURCE_DIR}/fakes/video_producer.cpp)
qz_apply_test_flags(qz_host_portal_tests)
target_link_libraries(qz_host_portal_tests PRIVATE qz_host qz_client qz_service_fakes OpenSSL::SSL PkgConfig::QZ_TEST_X11
                      GTest::gtest qz_gtest_main)
target_compile_definitions(qz_host_portal_tests PRIVATE QZ_HOST_BIN="$<TARGET_FILE:qz-host>")
add_dependencies(qz_host_portal_tests qz-host)
gtest_add_tests(TARGET qz_host_portal_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/host/host_portal_test.cpp
                TEST_LIST qz_host_portal_names)
set_tests_properties(${qz_host_portal_names} PROPERTIES LABELS "integration;audio" TIMEOUT 240
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
