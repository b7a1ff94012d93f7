# The viewer's decode and audio paths against real peers and stand-ins: audio through PipeWire
# (label audio), and the NVDEC binding against test-built stand-in libraries for the CUDA driver
# and the NVIDIA decode library, found by their real names through the test binary's run path.
function(qz_decode_integration target labels)
  add_executable(${target} ${ARGN})
  qz_apply_test_flags(${target})
  target_link_libraries(${target} PRIVATE qz_client GTest::gtest qz_gtest_main)
  gtest_add_tests(TARGET ${target} SOURCES ${ARGN} TEST_LIST names)
  set_tests_properties(${names} PROPERTIES LABELS "${labels}" TIMEOUT 240 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  set(${target}_names ${names} PARENT_SCOPE)
endfunction()

qz_decode_integration(qz_decode_audio_tests "integration;audio" ${CMAKE_CURRENT_SOURCE_DIR}/decode_audio_test.cpp)

# Stand-ins for the NVIDIA decode library and the CUDA driver, under their real names.
set(qz_fake_nvdec_dir ${CMAKE_BINARY_DIR}/fakes/nvdec)
foreach(fake nvcuvid cuda)
  add_library(qz_fake_nvdec_${fake} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/fakes/nvdec/fake_${fake}.cpp)
  qz_apply_test_flags(qz_fake_nvdec_${fake})
  set_target_properties(qz_fake_nvdec_${fake} PROPERTIES OUTPUT_NAME ${fake} VERSION 1 SOVERSION 1
                        LIBRARY_OUTPUT_DIRECTORY ${qz_fake_nvdec_dir})
endforeach()
qz_decode_integration(qz_nvdec_fake_tests "integration" ${CMAKE_CURRENT_SOURCE_DIR}/nvdec_fake_test.cpp)
add_dependencies(qz_nvdec_fake_tests qz_fake_nvdec_nvcuvid qz_fake_nvdec_cuda)
target_link_libraries(qz_nvdec_fake_tests PRIVATE ${CMAKE_DL_LIBS})
# The run path serves a plain build; under the sanitizers dlopen is called from the sanitizer
# runtime, whose own search ignores it, so the tests also get the folder in LD_LIBRARY_PATH.
set_target_properties(qz_nvdec_fake_tests PROPERTIES BUILD_RPATH ${qz_fake_nvdec_dir})
set_tests_properties(${qz_nvdec_fake_tests_names} PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${qz_fake_nvdec_dir}")
