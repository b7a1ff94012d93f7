# The session icons the viewer's tools and the host's control panel share: drawn by
# stream/session_tools/artwork/session_icons.cpp at build time and carried inside each program as
# PNGs, decoded once each when first drawn.
set(QZ_ICONS_GEN ${CMAKE_BINARY_DIR}/session_icons_generated)
file(MAKE_DIRECTORY ${QZ_ICONS_GEN})
add_executable(qz-session-icons ${CMAKE_SOURCE_DIR}/stream/session_tools/artwork/session_icons.cpp)
qz_apply_flags(qz-session-icons)
target_link_libraries(qz-session-icons PRIVATE PkgConfig::QZ_CAIRO)
add_custom_command(OUTPUT ${QZ_ICONS_GEN}/session_icons.inc
  COMMAND qz-session-icons ${QZ_ICONS_GEN}/session_icons.inc
  DEPENDS qz-session-icons
  COMMENT "draw the session icons")
target_sources(qz_stream PRIVATE ${QZ_ICONS_GEN}/session_icons.inc)
target_include_directories(qz_stream PRIVATE ${QZ_ICONS_GEN})
qz_library_link(qz_stream PkgConfig::QZ_CAIRO)
set_source_files_properties(${CMAKE_SOURCE_DIR}/stream/session_tools/icons.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
  OBJECT_DEPENDS ${QZ_ICONS_GEN}/session_icons.inc)
