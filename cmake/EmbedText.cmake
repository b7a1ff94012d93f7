# cmake -DIN=<file> -DOUT=<file> -P EmbedText.cmake: writes IN's bytes as one C++ raw string
# literal, so a reviewable text table becomes part of the program without a parser at build time.
file(READ ${IN} content)
string(FIND "${content}" ")qzembed\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string terminator")
endif()
file(WRITE ${OUT} "R\"qzembed(${content})qzembed\"\n")
