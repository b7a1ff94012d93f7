# What the launcher carries inside its program file: the text catalogue (a reviewable table,
# embedded as written), the Latin faces (Inter, from Debian's fonts-inter) and the artwork that
# launcher/shell/tools/artwork.cpp draws at build time.
set(QZ_LAUNCHER_GEN ${CMAKE_BINARY_DIR}/launcher_generated)
file(MAKE_DIRECTORY ${QZ_LAUNCHER_GEN})
add_custom_command(OUTPUT ${QZ_LAUNCHER_GEN}/launcher_catalogue.inc
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/launcher/shell/catalogue.tsv
          -DOUT=${QZ_LAUNCHER_GEN}/launcher_catalogue.inc -P ${CMAKE_SOURCE_DIR}/cmake/EmbedText.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/launcher/shell/catalogue.tsv ${CMAKE_SOURCE_DIR}/cmake/EmbedText.cmake
  COMMENT "embed the launcher's text catalogue")

set(QZ_INTER_DIR /usr/share/fonts/opentype/inter CACHE PATH "Where fonts-inter keeps Inter's OpenType files")
foreach(face Regular Medium Bold)
  if(NOT EXISTS ${QZ_INTER_DIR}/Inter-${face}.otf)
    message(FATAL_ERROR "${QZ_INTER_DIR}/Inter-${face}.otf is missing (package fonts-inter)")
  endif()
endforeach()
set_source_files_properties(${CMAKE_SOURCE_DIR}/launcher/shell/font_data.cpp PROPERTIES
  COMPILE_DEFINITIONS "QZ_INTER_DIR=\"${QZ_INTER_DIR}\""
  OBJECT_DEPENDS "${QZ_INTER_DIR}/Inter-Regular.otf;${QZ_INTER_DIR}/Inter-Medium.otf;${QZ_INTER_DIR}/Inter-Bold.otf"
  SKIP_UNITY_BUILD_INCLUSION ON)

add_executable(qz-launcher-artwork ${CMAKE_SOURCE_DIR}/launcher/shell/tools/artwork.cpp)
qz_apply_flags(qz-launcher-artwork)
target_link_libraries(qz-launcher-artwork PRIVATE PkgConfig::QZ_CAIRO)
add_custom_command(OUTPUT ${QZ_LAUNCHER_GEN}/launcher_artwork.inc
  COMMAND qz-launcher-artwork ${QZ_LAUNCHER_GEN}/launcher_artwork.inc ${QZ_INTER_DIR}/Inter-Bold.otf
  DEPENDS qz-launcher-artwork
  COMMENT "draw the launcher's artwork")

# The consent screen's full documents, one plain text file per document and language, embedded
# as written like the catalogue.
set(QZ_LAUNCHER_DOCUMENTS)
foreach(doc eula privacy dpa)
  foreach(lang en ko ja)
    set(in ${CMAKE_SOURCE_DIR}/launcher/shell/documents/${doc}.${lang}.txt)
    set(out ${QZ_LAUNCHER_GEN}/first_run_${doc}_${lang}.inc)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/EmbedText.cmake
      DEPENDS ${in} ${CMAKE_SOURCE_DIR}/cmake/EmbedText.cmake
      COMMENT "embed the consent document ${doc}.${lang}.txt")
    list(APPEND QZ_LAUNCHER_DOCUMENTS ${out})
  endforeach()
endforeach()
set_source_files_properties(${CMAKE_SOURCE_DIR}/launcher/shell/first_run_copy.cpp PROPERTIES
  OBJECT_DEPENDS "${QZ_LAUNCHER_DOCUMENTS}")

target_sources(qz_launcher PRIVATE ${QZ_LAUNCHER_GEN}/launcher_catalogue.inc ${QZ_LAUNCHER_GEN}/launcher_artwork.inc
  ${QZ_LAUNCHER_DOCUMENTS})
target_include_directories(qz_launcher PRIVATE ${QZ_LAUNCHER_GEN})
# The artwork's arrays are large: that source is compiled on its own.
set_source_files_properties(${CMAKE_SOURCE_DIR}/launcher/shell/brand.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
  OBJECT_DEPENDS ${QZ_LAUNCHER_GEN}/launcher_artwork.inc)
set_source_files_properties(${CMAKE_SOURCE_DIR}/launcher/shell/i18n.cpp PROPERTIES
  OBJECT_DEPENDS ${QZ_LAUNCHER_GEN}/launcher_catalogue.inc)
