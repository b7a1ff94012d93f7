# Helpers that give every target of ours the same flags. Sources are found by glob so that a
# new file in a library folder joins its library without touching the build files.

set(QZ_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# Debug information: "full" (the default), "lines" (line tables only: stack traces keep files and
# lines at a fraction of the disk) or "none". A whole build with full information takes several
# gigabytes, which a small CI disk may not have.
set(QZ_DEBUG_INFO full CACHE STRING "Debug information: full, lines or none")
set_property(CACHE QZ_DEBUG_INFO PROPERTY STRINGS full lines none)
if(QZ_DEBUG_INFO STREQUAL "lines")
  add_compile_options(-g1)
elseif(QZ_DEBUG_INFO STREQUAL "none")
  add_compile_options(-g0)
elseif(NOT QZ_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "QZ_DEBUG_INFO must be full, lines or none (not '${QZ_DEBUG_INFO}')")
endif()
# Most of a linked test program is its debug information (even line tables carry every function's
# name): the linker compresses it, which takes a linked program to under half its size; debuggers,
# addr2line and the sanitizers' symbolizer read the compressed sections as they are.
if(NOT QZ_DEBUG_INFO STREQUAL "none")
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

# Archives only point at their objects (thin archives) instead of holding a second copy of them.
# (One section a function with the linker collecting unused code made the sanitizer build's test
# programs twice as large, not smaller, so it is not used.)
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

# A compiler cache, where one is installed, makes rebuilds and second worktrees cheap; a cold run
# (an empty cache) builds exactly as without it. QZ_CCACHE=OFF switches it off.
option(QZ_CCACHE "Compile through ccache when it is installed" ON)
find_program(QZ_CCACHE_PROGRAM ccache)
if(QZ_CCACHE AND QZ_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QZ_CCACHE_PROGRAM})
endif()

# Unity builds of the libraries: a library's sources are compiled in batches of eight, one
# translation unit a batch, so the async runtime's and the formatter's headers are parsed and
# their templates instantiated and optimised once a batch instead of once a file; that takes
# about half the compile time. The sources of a batch share their file-scope names (anonymous
# namespaces, statics, namespace aliases): a source that gives such a name another meaning than
# a neighbour does is listed in QZ_UNITY_ALONE and compiled on its own. The test programs are not
# batched: their sources all define helpers of the same names (ep, error_of, test_runtime).
# GCC's warning about types of an anonymous namespace inside other types assumes every included
# file is a header seen by other translation units, which the batched sources are not.
option(QZ_UNITY "Compile each library's sources in batches (unity build)" ON)
set(QZ_UNITY_ALONE
  net/upnp_xml.cpp  # its own is_space, as net/upnp.cpp has
  net/reach.cpp  # batched with the endpoint, GCC 12 at -O2 warns of a maybe-unset shared_ptr in it
  signal/wss.cpp  # the heaviest source (Beast): batched, it only makes the longest job longer
  client/window/native.cpp  # Xlib's macros (Success, None) would rename what later sources of its batch declare
  # The viewer's file transfer, on its own: batched, it shifts the window code into batches whose
  # sources clash (Xlib's Success macro, a formatter one neighbour brings in for another).
  client/files/exchange.cpp client/files/operations.cpp client/files/transfer.cpp client/files/tree.cpp
  client/files/browser.cpp client/files/model.cpp client/files/presentation.cpp client/files/worker.cpp
  client/files/canvas.cpp client/files/pane.cpp client/files/window.cpp client/files/xdnd.cpp)

find_program(QZ_MOLD mold)
if(QZ_MOLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-fuse-ld=mold)
endif()

if(QZ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' per-check data is full of pointers, which a position-independent program
  # carries as a relocation each: a third of every test program. These programs are only for
  # finding faults, so they are linked at a fixed address.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# The libraries are static archives, each test program taking a copy of what it uses. In the
# sanitizer build that copy is most of every test program (the instrumented libraries' code and
# the checks' data, 400-600 MB a program, 38 GB for the hundred-odd programs), so there the tests
# link them as shared libraries instead, on disk once, found through the build folder's run path.
# The four programs stay whole as everywhere else (the launcher reads markers in the host
# program's own file): they link an archive of the same objects, `<library>_static`.
option(QZ_SHARED_LIBS "Build the libraries as shared libraries" ${QZ_SANITIZE})
if(QZ_SHARED_LIBS)
  set(QZ_LIBRARY_KIND SHARED)
else()
  set(QZ_LIBRARY_KIND STATIC)
endif()

if(QZ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QZ_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  # clang-14's UndefinedBehaviorSanitizer cannot compile coroutines ("Cannot represent a
  # difference across sections"), so the fuzz build runs AddressSanitizer only; the gcc sanitizer
  # build covers undefined behaviour.
  add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
endif()

# Precompiled headers, for the unit-test programs only: each of their sources parses GoogleTest,
# the async runtime and the formatter, and one header file a program saves 10-20 % of its compile
# time. Elsewhere it does not pay: a precompiled header takes 130-170 MB on disk a target, and
# the libraries' and the integration tests' time goes into optimising and instantiating, not
# parsing (Beast stays out for that reason too).
option(QZ_PCH "Precompile the common headers of the unit-test programs" ON)
set(QZ_PCH_TEST_HEADERS
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/udp.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/use_awaitable.hpp> <fmt/core.h> <fmt/format.h> <gtest/gtest.h> <gmock/gmock.h>
  <chrono> <functional> <map> <memory> <mutex> <optional> <string> <string_view> <vector>)

function(qz_apply_flags target)
  target_compile_options(${target} PRIVATE ${QZ_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# Test programs, fakes and harnesses: the same warnings; in the optimised build they are compiled
# without optimisation (what they test is the libraries, which keep theirs), which takes a third
# less time for the half of the build they are. In the sanitizer build their own code is checked
# by AddressSanitizer only: the undefined-behaviour checks are for the libraries the tests drive,
# and in a test's source (GoogleTest's macros, the harness) they take 40 % of its compile time.
function(qz_apply_test_flags target)
  target_compile_options(${target} PRIVATE ${QZ_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  if(NOT QZ_SANITIZE AND NOT QZ_FUZZ)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(QZ_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# The sources of <folder> at any depth, relative to the top: every *.cpp outside its tests/
# folders, launcher/shell/tools/ and <folder>/main.cpp (a program's entry point) for the library; the *.cpp
# directly inside a tests/ folder at any depth (host/capture/tests/) for its unit tests.
function(qz_folder_sources out dir kind)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(kind STREQUAL "tests")
    list(FILTER srcs INCLUDE REGEX "/tests/[^/]+\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "/tests/")
    # launcher/shell/tools/ and stream/session_tools/artwork/ hold programs the build runs to make data
    # (artwork), not library code; host/tools/ and client/tools/ are the session tools and belong
    # to their libraries.
    list(FILTER srcs EXCLUDE REGEX "^launcher/shell/tools/")
    list(FILTER srcs EXCLUDE REGEX "^stream/session_tools/artwork/")
    list(REMOVE_ITEM srcs ${dir}/main.cpp)
  endif()
  list(TRANSFORM srcs PREPEND ${CMAKE_SOURCE_DIR}/)
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# The archive of each of our libraries among <deps...> where the libraries are shared ones (a
# program's own links), the others as they are.
function(qz_static_deps out)
  set(deps)
  foreach(dep ${ARGN})
    if(TARGET ${dep}_static)
      list(APPEND deps ${dep}_static)
    else()
      list(APPEND deps ${dep})
    endif()
  endforeach()
  set(${out} ${deps} PARENT_SCOPE)
endfunction()

# What a library links besides the DEPS it was made with: both forms of it.
function(qz_library_link target)
  target_link_libraries(${target} PUBLIC ${ARGN})
  if(TARGET ${target}_static)
    qz_static_deps(deps ${ARGN})
    target_link_libraries(${target}_static PUBLIC ${deps})
  endif()
endfunction()

# qz_library(<target> <folder> DEPS <deps...>)
function(qz_library target dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  qz_folder_sources(srcs ${dir} library)
  if(srcs)
    add_library(${target} ${QZ_LIBRARY_KIND} ${srcs})
    qz_apply_flags(${target})
    if(QZ_UNITY)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
      endif()
      foreach(src ${QZ_UNITY_ALONE})
        set_source_files_properties(${CMAKE_SOURCE_DIR}/${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endforeach()
    elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # Compiled one by one at -O2, GCC 12 inlines differently and warns falsely of the async
      # runtime's coroutine frames (their own operator new and delete), of moved-from optionals
      # and of string copies; the batched build, which CI checks, keeps these warnings on.
      target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete -Wno-maybe-uninitialized -Wno-restrict)
    endif()
    if(QZ_SHARED_LIBS)
      add_library(${target}_static STATIC $<TARGET_OBJECTS:${target}>)
      target_include_directories(${target}_static PUBLIC ${CMAKE_SOURCE_DIR})
    endif()
    qz_library_link(${target} ${ARG_DEPS})
    # The fuzz build builds only the libraries its targets link (half of the tree is the programs'
    # own code, which no fuzz target reaches).
    if(QZ_FUZZ)
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  else()
    # Nothing built in this folder yet: an interface target keeps the dependency order intact.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# qz_program(<executable name> <folder> DEPS <deps...>): <folder>/main.cpp only; the program's
# own code is the library of the same folder (qz_host for host/), which DEPS names.
function(qz_program name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${CMAKE_SOURCE_DIR}/${dir}/main.cpp)
  qz_apply_flags(${name})
  qz_static_deps(deps ${ARG_DEPS})
  target_link_libraries(${name} PRIVATE ${deps})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# GoogleTest suites of the unit-test programs that need network namespaces a script of
# tests/netns/ makes: the script runs them there (its own CTest test, label netns), so they are no
# CTest tests of their program, where they could only skip.
set(QZ_SCRIPTED_SUITES QuicNetns RouterNetns RendezvousNetns)

# One GoogleTest binary per library, from every tests/ folder in <folder> (<folder>/tests/*.cpp,
# <folder>/<subsystem>/tests/*.cpp), labelled "unit".
function(qz_unit_tests dir)
  qz_folder_sources(srcs ${dir} tests)
  if(NOT srcs)
    return()
  endif()
  set(target qz_${dir}_tests)
  add_executable(${target} ${srcs})
  qz_apply_test_flags(${target})
  list(LENGTH srcs count)
  if(QZ_PCH AND count GREATER_EQUAL 8)
    target_precompile_headers(${target} PRIVATE ${QZ_PCH_TEST_HEADERS})
  endif()
  target_link_libraries(${target} PRIVATE qz_${dir} GTest::gtest GTest::gmock qz_gtest_main)
  list(TRANSFORM QZ_SCRIPTED_SUITES APPEND ".*" OUTPUT_VARIABLE scripted)
  list(JOIN scripted ":" scripted)
  gtest_discover_tests(${target} TEST_FILTER "-${scripted}" PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endfunction()

# qz_gtest_cases(<target> LABELS <labels...> [PROPERTIES <name value>...]): the CTest tests of an
# integration program, one a GoogleTest case, found by listing the built program. Suites named
# "*Inside" are the halves of a namespace test that its outer test runs again inside the
# namespaces it made; alone they could only skip, so they are no CTest tests of their own.
function(qz_gtest_cases target)
  cmake_parse_arguments(ARG "" "" "LABELS;PROPERTIES" ${ARGN})
  gtest_discover_tests(${target} TEST_FILTER "-*Inside.*" TEST_LIST ${target}_cases DISCOVERY_TIMEOUT 60
                       PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" ${ARG_PROPERTIES})
  # gtest_discover_tests splits a property's list into words, so the labels are set from a script
  # CTest reads after the discovered tests.
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${script} "if(${target}_cases)\n  set_tests_properties(\${${target}_cases} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
