# The viewer's file transfer against the loopback test host (the host's real server and file
# root) and against a scripted host for the answers that server never gives.
add_library(qz_test_scripted_file_host STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/scripted_file_host.cpp)
qz_apply_test_flags(qz_test_scripted_file_host)
target_link_libraries(qz_test_scripted_file_host PUBLIC qz_net)

set(qz_file_transfer_test_sources ${CMAKE_CURRENT_SOURCE_DIR}/file_transfer_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/file_transfer_failures_test.cpp)
add_executable(qz_file_transfer_tests ${qz_file_transfer_test_sources})
qz_apply_test_flags(qz_file_transfer_tests)
target_link_libraries(qz_file_transfer_tests PRIVATE qz_test_loopback_host qz_test_scripted_file_host qz_client
                      GTest::gtest qz_gtest_main)
# Discovered from the program, so that every row of the scripted host's table is a test of its own.
# The gibibyte run moves 2 GiB through QUIC and hashes 4 GiB: the sanitizer build took 277 s of it
# beside a build and ran past 300 s on a fully loaded machine, so it has a bound of its own.
set(qz_file_transfer_long ViewerFiles.AGibibyteAndAThousandFileTreeGoDownAndUp)
gtest_discover_tests(qz_file_transfer_tests PROPERTIES LABELS integration TIMEOUT 300 ENVIRONMENT QUENZEL_UPNP=0
                     DISCOVERY_TIMEOUT 60 TEST_FILTER "-${qz_file_transfer_long}")
gtest_discover_tests(qz_file_transfer_tests PROPERTIES LABELS integration TIMEOUT 900 ENVIRONMENT QUENZEL_UPNP=0
                     DISCOVERY_TIMEOUT 60 TEST_FILTER "${qz_file_transfer_long}")
