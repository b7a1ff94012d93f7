# The session-tools exchange against a scripted tools peer on loopback, the host's executor and
# the per-viewer bridge with a real File box over a temporary folder and a recording whiteboard.
add_library(qz_test_tools_peer STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/tools_peer.cpp)
qz_apply_test_flags(qz_test_tools_peer)
target_link_libraries(qz_test_tools_peer PUBLIC qz_host)

add_executable(qz_session_tools_tests ${CMAKE_CURRENT_SOURCE_DIR}/session_tools_test.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/file_box_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tool_bridge_test.cpp)
qz_apply_test_flags(qz_session_tools_tests)
target_link_libraries(qz_session_tools_tests PRIVATE qz_test_tools_peer GTest::gtest qz_gtest_main)
qz_gtest_cases(qz_session_tools_tests LABELS integration PROPERTIES TIMEOUT 240 ENVIRONMENT QUENZEL_UPNP=0)

# The viewer's tools object against the scripted peer.
add_executable(qz_tools_viewer_tests ${CMAKE_CURRENT_SOURCE_DIR}/tools_viewer_test.cpp)
qz_apply_test_flags(qz_tools_viewer_tests)
target_link_libraries(qz_tools_viewer_tests PRIVATE qz_client qz_test_tools_peer GTest::gtest qz_gtest_main)
qz_gtest_cases(qz_tools_viewer_tests LABELS integration PROPERTIES TIMEOUT 240 ENVIRONMENT QUENZEL_UPNP=0)
