# Small servers standing in for the maker's services (directory, account API, Team controller).
# They are the heaviest sources of the tests to compile, so they are built once, as a library that
# every test program using them links.
add_library(qz_service_fakes STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/fakes/directory.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fakes/directory_tls.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fakes/account_api.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fakes/team_controller.cpp)
qz_apply_test_flags(qz_service_fakes)
target_link_libraries(qz_service_fakes PUBLIC qz_stream OpenSSL::SSL)
