# Fakes of the hardware encoders' driver libraries, built as shared libraries into folders of
# their own under the build tree. The codec unit tests open them by path; nothing is installed
# and the system's library folders are never touched.
set(QZ_HWENC_FAKES ${CMAKE_BINARY_DIR}/fakes/hwenc)

function(qz_hwenc_fake target source dir output suffix)
  add_library(${target} SHARED ${source})
  target_compile_options(${target} PRIVATE ${QZ_WARNINGS} -fvisibility=hidden)
  # The fake speaks through our own declarations of the driver's structures.
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # No SONAME: a fake loaded by path must never answer a later open by the real name.
  set_target_properties(${target} PROPERTIES NO_SONAME ON PREFIX "lib" OUTPUT_NAME ${output} SUFFIX ${suffix}
                        LIBRARY_OUTPUT_DIRECTORY ${QZ_HWENC_FAKES}/${dir})
  add_dependencies(qz_codec_tests ${target})
endfunction()

# The usual name, and a second folder with only the unversioned name.
qz_hwenc_fake(qz_hwenc_fake_nvenc ${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_nvenc.cpp main nvidia-encode .so.1)
qz_hwenc_fake(qz_hwenc_fake_nvenc_unversioned ${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_nvenc.cpp unversioned nvidia-encode .so)
# A library whose instance-creation entry point is missing.
qz_hwenc_fake(qz_hwenc_fake_nvenc_no_create ${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_nvenc.cpp no-create nvidia-encode .so.1)
target_compile_definitions(qz_hwenc_fake_nvenc_no_create PRIVATE QZ_FAKE_NVENC_NO_CREATE)
qz_hwenc_fake(qz_hwenc_fake_cuda ${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_cuda.cpp main cuda .so.1)

target_compile_definitions(qz_codec_tests PRIVATE QZ_HWENC_FAKES="${QZ_HWENC_FAKES}")

# The whole NVENC path found by the drivers' real names: the stand-ins are on LD_LIBRARY_PATH, so
# the process-wide load, CUDA discovery, selection and encoding run exactly as on a host with the
# hardware.
add_executable(qz_hwenc_path_tests ${CMAKE_CURRENT_SOURCE_DIR}/hwenc_path_test.cpp)
qz_apply_test_flags(qz_hwenc_path_tests)
target_link_libraries(qz_hwenc_path_tests PRIVATE qz_host GTest::gtest qz_gtest_main ${CMAKE_DL_LIBS})
add_dependencies(qz_hwenc_path_tests qz_hwenc_fake_nvenc qz_hwenc_fake_cuda)
gtest_add_tests(TARGET qz_hwenc_path_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hwenc_path_test.cpp TEST_LIST qz_hwenc_path_names)
set_tests_properties(${qz_hwenc_path_names} PROPERTIES LABELS "integration" TIMEOUT 240
                     ENVIRONMENT "LD_LIBRARY_PATH=${QZ_HWENC_FAKES}/main" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
