# Screen and audio capture against real peers: Xvfb (label x11), PipeWire with WirePlumber on a
# private bus (label audio), and the fake desktop portal that hands over a PipeWire remote.
pkg_check_modules(QZ_TEST_X11 REQUIRED IMPORTED_TARGET xcb xcb-randr xcb-render xcb-xfixes)

function(qz_capture_integration target labels)
  add_executable(${target} ${ARGN})
  qz_apply_test_flags(${target})
  target_link_libraries(${target} PRIVATE qz_host PkgConfig::QZ_TEST_X11 GTest::gtest qz_gtest_main)
  # Tests are listed from the sources at configure time, so that each carries all its labels
  # (discovery at build time passes only the first label of a list on).
  gtest_add_tests(TARGET ${target} SOURCES ${ARGN} TEST_LIST names)
  set_tests_properties(${names} PROPERTIES LABELS "${labels}" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()

qz_capture_integration(qz_capture_x11_tests "integration;x11"
  ${CMAKE_CURRENT_SOURCE_DIR}/capture_x11_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/capture_encode_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cursor_x11_test.cpp)
# Captured and encoded frames are read back through the viewer's decoder.
target_link_libraries(qz_capture_x11_tests PRIVATE qz_client)

qz_capture_integration(qz_capture_audio_tests "integration;audio"
  ${CMAKE_CURRENT_SOURCE_DIR}/audio_pipewire_test.cpp)
target_link_libraries(qz_capture_audio_tests PRIVATE qz_audio PkgConfig::QZ_OPUS)

qz_capture_integration(qz_capture_portal_tests "integration;audio"
  ${CMAKE_CURRENT_SOURCE_DIR}/portal_pipewire_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_portal.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fakes/video_producer.cpp)
