# Small servers standing in for the maker's services (directory, account API, Team controller).
# They are the heaviest sources of the tests to compile, so they are built once, as a library that
# every test program using them links. The top-level list defines this library before any other
# target: Ninja starts ready jobs in the order they are defined, and these would otherwise start
# last and hold up the end of the build.
set(qz_fakes_dir ${CMAKE_SOURCE_DIR}/tests/fakes)
add_library(qz_service_fakes STATIC
  ${qz_fakes_dir}/directory.cpp
  ${qz_fakes_dir}/directory_tls.cpp
  ${qz_fakes_dir}/account_api.cpp
  ${qz_fakes_dir}/team_controller.cpp
  ${qz_fakes_dir}/team_enroll.cpp
  ${qz_fakes_dir}/support_broker.cpp
  ${qz_fakes_dir}/support_mailbox.cpp

  ${qz_fakes_dir}/inventory_events.cpp
  ${qz_fakes_dir}/hosted_service.cpp)
qz_apply_test_flags(qz_service_fakes)
target_link_libraries(qz_service_fakes PUBLIC qz_stream OpenSSL::SSL sodium)
if(QZ_SANITIZE)
  # The sanitizers check our code as the tests drive it; these stand-in servers are test
  # scaffolding, and uninstrumented they compile in a third of the time.
  target_compile_options(qz_service_fakes PRIVATE -fno-sanitize=all)
endif()
