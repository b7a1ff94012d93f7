# The viewer's session icons: drawn by client/tools/artwork/session_icons.cpp at build time and
# carried inside the program as PNGs, decoded once each when first drawn.
set(QZ_CLIENT_GEN ${CMAKE_BINARY_DIR}/client_generated)
file(MAKE_DIRECTORY ${QZ_CLIENT_GEN})
add_executable(qz-client-icons ${CMAKE_SOURCE_DIR}/client/tools/artwork/session_icons.cpp)
qz_apply_flags(qz-client-icons)
target_link_libraries(qz-client-icons PRIVATE PkgConfig::QZ_CAIRO)
add_custom_command(OUTPUT ${QZ_CLIENT_GEN}/session_icons.inc
  COMMAND qz-client-icons ${QZ_CLIENT_GEN}/session_icons.inc
  DEPENDS qz-client-icons
  COMMENT "draw the viewer's session icons")
target_sources(qz_client PRIVATE ${QZ_CLIENT_GEN}/session_icons.inc)
target_include_directories(qz_client PRIVATE ${QZ_CLIENT_GEN})
target_link_libraries(qz_client PRIVATE PkgConfig::QZ_CAIRO)
set_source_files_properties(${CMAKE_SOURCE_DIR}/client/tools/icons.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
  OBJECT_DEPENDS ${QZ_CLIENT_GEN}/session_icons.inc)
