// Puts a file into the program's read-only data as it is, at build time, between the symbols
// SYMBOL_begin and SYMBOL_end (declare them extern "C" const unsigned char[]). `path` is a string
// literal the build passes in; the assembler reads the file.
#pragma once

#define QZ_EMBED_FILE(symbol, path)                    \
  asm(".section .rodata\n"                             \
      ".balign 16\n"                                   \
      ".global " #symbol "_begin\n" #symbol "_begin:\n" \
      ".incbin \"" path "\"\n"                         \
      ".global " #symbol "_end\n" #symbol "_end:\n"     \
      ".previous\n")
