# The wing's Latin faces (Inter, from Debian's fonts-inter) go as they are into the programs that show the panel.
set(QZ_INTER_DIR /usr/share/fonts/opentype/inter CACHE PATH "Where fonts-inter keeps Inter's OpenType files")
foreach(face Regular SemiBold)
  if(NOT EXISTS ${QZ_INTER_DIR}/Inter-${face}.otf)
    message(FATAL_ERROR "${QZ_INTER_DIR}/Inter-${face}.otf is missing (package fonts-inter)")
  endif()
endforeach()
set_source_files_properties(${CMAKE_SOURCE_DIR}/stream/wing/paint.cpp PROPERTIES
  COMPILE_DEFINITIONS "QZ_WING_INTER_DIR=\"${QZ_INTER_DIR}\""
  OBJECT_DEPENDS "${QZ_INTER_DIR}/Inter-Regular.otf;${QZ_INTER_DIR}/Inter-SemiBold.otf"
  SKIP_UNITY_BUILD_INCLUSION ON)
