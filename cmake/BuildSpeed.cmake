# What keeps a cold build cheap (bench/build/buildcost.py measures it).

# The compiler launcher. ccache, when installed: its sloppiness lets it
# cache compiles that use a precompiled header (below) instead of running
# them every time.
#
# Every compile also runs with the compiler's heap and its precompiled
# headers on transparent huge pages (cmake/hugeheap.c, preloaded; glibc's
# tunable for malloc's arenas). On hosts whose huge pages are "madvise", the
# default of most distributions, cc1plus otherwise takes a page fault for
# every 4 KiB of the 1-2 GiB it maps over a unit of ours and of the 85-105
# MB header it loads: with huge pages a compile takes 10-17% less CPU time
# (a unit that only loads a header, half), for the same objects. Where huge
# pages are "never" the advice is ignored. -DHULLBAY_COMPILER_HUGEPAGES=OFF
# turns it off.
find_program(CCACHE_PROGRAM ccache)
option(HULLBAY_COMPILER_HUGEPAGES "Run the compiler with its heap on transparent huge pages" ON)
set(hullbay_compiler_env)
if(HULLBAY_COMPILER_HUGEPAGES)
  set(hugeheap ${PROJECT_BINARY_DIR}/hullbay-hugeheap.so)
  set(hugeheap_src ${PROJECT_SOURCE_DIR}/cmake/hugeheap.c)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${hugeheap_src})
  if(NOT EXISTS ${hugeheap} OR ${hugeheap_src} IS_NEWER_THAN ${hugeheap})
    execute_process(
      COMMAND ${CMAKE_C_COMPILER} -O2 -shared -fPIC -o ${hugeheap} ${hugeheap_src} -ldl
      RESULT_VARIABLE hugeheap_rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT hugeheap_rc EQUAL 0)
      file(REMOVE ${hugeheap})
      message(STATUS "hugeheap: not built, compiling without it")
    endif()
  endif()
  if(EXISTS ${hugeheap})
    set(hullbay_compiler_env LD_PRELOAD=${hugeheap} GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
  endif()
endif()
# GCC collects its heap each time it has doubled since the last
# collection (past 128 MB): for our largest units that is five or six full
# marks of a heap of 1-1.5 GB, 7% of their CPU time. Collecting when it has
# grown fivefold instead takes 6-12% less CPU time per unit for about a
# quarter more peak memory (1.30 -> 1.61 GB for the largest; two compiles
# at a time fit a small machine's memory many times over). Same objects.
option(HULLBAY_COMPILER_GC "Let GCC's heap grow further between collections" ON)
if(HULLBAY_COMPILER_GC AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-expand=400>)
endif()
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${hullbay_compiler_env} ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${hullbay_compiler_env}
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
elseif(hullbay_compiler_env)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${hullbay_compiler_env})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${hullbay_compiler_env})
endif()

# lld links the test programs, which are most of a build's links: it links
# them in about 0.6 of GNU ld's CPU time (bench/build). The daemon keeps the
# default linker: with lld its binary came out 1% larger (.eh_frame); the
# shim picks lld itself for its ordered text. Without lld the default
# linker is used.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" HULLBAY_HAVE_LLD)
option(HULLBAY_USE_LLD "Link test programs with lld where it is installed" ON)
set(HULLBAY_TEST_LINK_FLAGS)
if(HULLBAY_USE_LLD AND HULLBAY_HAVE_LLD)
  set(HULLBAY_TEST_LINK_FLAGS -fuse-ld=lld)
endif()

# Test code is compiled without optimisation: nobody measures its speed (the
# benchmarks under bench/ keep the build type's flags, and the libraries a
# test links are the programs' own, optimised objects), and at -O2 code
# generation for gtest's macro-expanded bodies is a third of a test file's
# compile time.
set(HULLBAY_TEST_CXX_FLAGS "-O0" CACHE STRING "Extra compile flags for test sources")

# The standard library parts and fmt that nearly every file of ours uses:
# the start of each precompiled header below.
set(HULLBAY_PCH_COMMON
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map>
  <utility> <vector> <fmt/core.h>)

# protobuf's runtime headers, which every generated schema header includes:
# the rest of the "protobuf" variants of the precompiled headers below.
# Such a variant loads in about the time of the plain one (unlike one with
# nlohmann-json, which takes three times as long), and saves a unit that
# uses protobuf about a second of parsing. Only those units take it
# (hullbay_uses_protobuf): the headers bring <iostream>'s static
# initialiser, which the others have no need of.
set(HULLBAY_PCH_PROTOBUF
  <limits> <google/protobuf/io/coded_stream.h> <google/protobuf/arena.h> <google/protobuf/arenastring.h>
  <google/protobuf/generated_message_util.h> <google/protobuf/metadata_lite.h>
  <google/protobuf/generated_message_reflection.h> <google/protobuf/message.h>
  <google/protobuf/repeated_field.h> <google/protobuf/extension_set.h> <google/protobuf/map.h>
  <google/protobuf/map_entry.h> <google/protobuf/map_field_inl.h>
  <google/protobuf/unknown_field_set.h> <google/protobuf/descriptor.h>
  <google/protobuf/reflection_ops.h> <google/protobuf/wire_format.h>
  <google/protobuf/wire_format_lite.h>)

# One precompiled header for every test program: the standard library parts
# nearly every test uses, fmt and gtest; hullbay_test_pb_pch adds protobuf's
# runtime for the tests that use it. Made once and reused by each
# hullbay_test; its flags are the tests' own, so GCC accepts it (a test
# whose flags differ parses the header list as text instead, and
# -Winvalid-pch says so). -pthread is in the tests' flags for that reason:
# protobuf's and gRPC's usage requirements add it to some tests.
# nlohmann-json and gRPC stay out: GCC loads the whole header into every
# test, and a header with json in it loads slower than a test that does not
# use json saves.
option(HULLBAY_PCH "Precompiled headers for test programs" ON)
if(HULLBAY_TESTS AND HULLBAY_PCH)
  set(pch_src ${PROJECT_BINARY_DIR}/hullbay_test_pch.cc)
  file(CONFIGURE OUTPUT ${pch_src} CONTENT "// Owner of the tests' precompiled header.\n")
  separate_arguments(hullbay_test_flags UNIX_COMMAND "${HULLBAY_TEST_CXX_FLAGS}")
  foreach(t hullbay_test_pch hullbay_test_pb_pch)
    add_library(${t} OBJECT ${pch_src})
    target_link_libraries(${t} PRIVATE GTest::gtest GTest::gmock fmt::fmt)
    target_compile_options(${t} PRIVATE -pthread ${hullbay_test_flags})
  endforeach()
  target_precompile_headers(hullbay_test_pch PRIVATE ${HULLBAY_PCH_COMMON} <gtest/gtest.h>)
  target_link_libraries(hullbay_test_pb_pch PRIVATE PkgConfig::PROTOBUF)
  target_precompile_headers(hullbay_test_pb_pch PRIVATE ${HULLBAY_PCH_COMMON} <gtest/gtest.h>
    ${HULLBAY_PCH_PROTOBUF})
endif()

# Libraries are optimised for size unless their speed is measured. Most of
# the tree is control code (services, clients, the shim's and the daemon's
# plumbing, cgroups, configuration) whose time goes to system calls and the
# processes it starts, not to its own instructions: at -Os it compiles in
# about 0.6 of -O2's CPU time and comes out smaller. Libraries on a data
# path that a benchmark measures (archives, content, the key-value store,
# ferrow, the plexa codec, registry and transfer streams, snapshots, diffs,
# verity, the schemas' generated code) keep the build type's -O2: list a
# directory below (its path from the source root; its subdirectories too)
# when a benchmark starts measuring its code. Only Release builds change;
# -DHULLBAY_SIZE_OPT= gives every library the build type's flags.
set(HULLBAY_SIZE_OPT "-Os" CACHE STRING "Optimisation of libraries outside HULLBAY_SPEED_DIRS in Release builds")
#
# Libraries on a measured road stay listed even where their own time goes
# to the kernel (the unpacker, the snapshotters, the registry client, the
# mount engine): at -Os, their copies of inline functions they share with a
# data-path library can be the ones the linker keeps. Moving them saved 6-20
# CPU s of a cold build, and benchmark runs of one binary spread by up to a
# quarter on the test VM, too much to show their figures unmoved. The code
# listed here takes 0.85 of its -O2 CPU time at -Os (control code: 0.6), so
# the list costs a build little.
set(HULLBAY_SPEED_DIRS
  api ferrow fifo keeldb verity
  pkg/archive pkg/blockio pkg/cio pkg/digest pkg/erofs pkg/httpclient pkg/ioutil pkg/jsontext pkg/logfmt pkg/stdio
  core/content core/diff core/images/archive core/metadata core/mount core/remotes core/snapshots
  core/transfer core/unpack
  plugins/content plugins/diff plugins/mount plugins/services/content plugins/snapshots plugins/transfer
  internal/dmverity internal/erofsutils internal/fsverity internal/fsview
  plexa/pkg/api plexa/pkg/net
  cmd/hullbay-shim-runc-v2/process
)

# _hullbay_size_opt(OUT): HULLBAY_SIZE_OPT when the current directory's
# libraries are optimised for size, else nothing.
function(_hullbay_size_opt out)
  set(${out} "" PARENT_SCOPE)
  if(NOT HULLBAY_SIZE_OPT OR NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    return()
  endif()
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(d IN LISTS HULLBAY_SPEED_DIRS)
    if(dir STREQUAL d OR dir MATCHES "^${d}/")
      return()
    endif()
  endforeach()
  set(${out} ${HULLBAY_SIZE_OPT} PARENT_SCOPE)
endfunction()

# One precompiled header for the libraries, the same way: the standard
# library parts most of them use, and fmt. Made once with the libraries'
# own flags and reused by each hullbay_library: hullbay_lib_pch for those
# at the build type's optimisation, hullbay_lib_pch_size for those at
# HULLBAY_SIZE_OPT (GCC takes a header only with the optimisation it was
# made with). hullbay_lib_pb_pch and hullbay_lib_pb_pch_size add protobuf's
# runtime headers (HULLBAY_PCH_PROTOBUF) for the libraries that use
# protobuf, the schemas' generated code among them (with -w: GCC's check
# of a header ignores warning flags). A library's objects are the same as
# without them: a header only saves parsing. -DHULLBAY_LIB_PCH=OFF turns
# them off.
option(HULLBAY_LIB_PCH "Precompiled header for libraries" ON)
if(HULLBAY_LIB_PCH)
  set(pch_src ${PROJECT_BINARY_DIR}/hullbay_lib_pch.cc)
  file(CONFIGURE OUTPUT ${pch_src} CONTENT "// Owner of the libraries' precompiled header.\n")
  set(pch_targets hullbay_lib_pch hullbay_lib_pb_pch)
  if(HULLBAY_SIZE_OPT AND CMAKE_BUILD_TYPE STREQUAL "Release")
    list(APPEND pch_targets hullbay_lib_pch_size hullbay_lib_pb_pch_size)
  endif()
  foreach(t IN LISTS pch_targets)
    add_library(${t} OBJECT ${pch_src})
    target_link_libraries(${t} PRIVATE fmt::fmt)
    target_compile_options(${t} PRIVATE -pthread)
    if(t MATCHES "_pb_")
      target_link_libraries(${t} PRIVATE PkgConfig::PROTOBUF)
      target_precompile_headers(${t} PRIVATE ${HULLBAY_PCH_COMMON} ${HULLBAY_PCH_PROTOBUF})
    else()
      target_precompile_headers(${t} PRIVATE ${HULLBAY_PCH_COMMON})
    endif()
    if(t MATCHES "_size$")
      target_compile_options(${t} PRIVATE ${HULLBAY_SIZE_OPT})
    endif()
  endforeach()
endif()

# hullbay_uses_protobuf(TARGET OUT): OUT is TRUE when one of TARGET's
# sources, or a header of ours it includes (followed from file to file),
# includes a protobuf or gRPC header or a generated schema (*.pb.h), or is
# generated code of a schema (*.pb.cc). The includes are read as text,
# without the preprocessor: an include under an #if counts. A file's answer
# is kept for the rest of the configuration.
function(hullbay_uses_protobuf target out)
  set(${out} FALSE PARENT_SCOPE)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src IN LISTS srcs)
    if(src MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${dir})
    _hullbay_file_uses_protobuf(${abs} uses)
    if(uses)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

function(_hullbay_file_uses_protobuf file out)
  get_property(known GLOBAL PROPERTY "HULLBAY_PB_${file}" SET)
  if(known)
    get_property(uses GLOBAL PROPERTY "HULLBAY_PB_${file}")
    set(${out} ${uses} PARENT_SCOPE)
    return()
  endif()
  # Marked first: a header that includes itself in a cycle answers no.
  set_property(GLOBAL PROPERTY "HULLBAY_PB_${file}" FALSE)
  set(uses FALSE)
  if(file MATCHES "\\.pb\\.(cc|h)$")
    set(uses TRUE)
  elseif(EXISTS ${file} AND NOT IS_DIRECTORY ${file})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    get_filename_component(dir ${file} DIRECTORY)
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "include[ \t]*[<\"]([^>\"]+)[>\"]")
        continue()
      endif()
      set(inc ${CMAKE_MATCH_1})
      if(inc MATCHES "^(google/protobuf/|grpcpp/|grpc\\+\\+/)" OR inc MATCHES "\\.pb\\.h$")
        set(uses TRUE)
        break()
      endif()
      foreach(base ${dir} ${PROJECT_SOURCE_DIR})
        if(EXISTS ${base}/${inc} AND NOT IS_DIRECTORY ${base}/${inc})
          get_filename_component(next ${base}/${inc} ABSOLUTE)
          _hullbay_file_uses_protobuf(${next} next_uses)
          if(next_uses)
            set(uses TRUE)
          endif()
          break()
        endif()
      endforeach()
      if(uses)
        break()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY "HULLBAY_PB_${file}" ${uses})
  set(${out} ${uses} PARENT_SCOPE)
endfunction()

# hullbay_pch_for_the_rest(DIR): every C++ program and library of DIR and
# its subdirectories that has no precompiled header of its own (benchmarks,
# the daemon's and the shim's mains, the helper programs tests start)
# reuses the libraries' header at the build type's optimisation
# (hullbay_use_lib_pch picks its protobuf variant for a protobuf user): the
# same code, parsed once instead of once per program. A target that sets
# its own optimisation, sanitizers or C++ standard, or has C sources, keeps
# its own parsing: GCC takes a header only with the flags it was made with.
# Called once, from the root directory, after every directory has been
# added.
function(hullbay_pch_for_the_rest dir)
  if(NOT TARGET hullbay_lib_pch)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" OR t MATCHES "^hullbay_.*_pch(_size)?$")
      continue()
    endif()
    get_target_property(own ${t} DISABLE_PRECOMPILE_HEADERS)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(headers ${t} PRECOMPILE_HEADERS)
    get_target_property(opts ${t} COMPILE_OPTIONS)
    get_target_property(std ${t} CXX_STANDARD)
    get_target_property(srcs ${t} SOURCES)
    set(c_srcs ${srcs})
    list(FILTER c_srcs INCLUDE REGEX "\\.c$")
    if(own OR reuse OR headers OR c_srcs OR "${opts}" MATCHES "(^|;)(-O|-fsanitize|-std=)"
       OR (std AND NOT std EQUAL CMAKE_CXX_STANDARD))
      continue()
    endif()
    hullbay_use_lib_pch(${t} hullbay_lib_pch)
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    hullbay_pch_for_the_rest(${sub})
  endforeach()
endfunction()

# Unity builds: the sources of each library are compiled in batches of
# HULLBAY_UNITY_BATCH files, one compile per batch. The files of a library
# share nearly all of their headers and the inline code those bring;
# compiled together, they are parsed and optimised once per batch (keeldb's
# eight files: 40 -> 15 CPU s). Files in one batch share one translation
# unit, so two of them cannot define the same name in an anonymous
# namespace, at file scope with static, or as a macro: share a helper that
# two files repeat through the library's own header, rename one of two that
# differ, or, where neither will do, list the file in HULLBAY_UNITY_SKIP
# (its path from the source root; empty now) and it is compiled on its own.
# -DHULLBAY_UNITY=OFF compiles every file on its own, which rebuilds less
# after editing one file.
option(HULLBAY_UNITY "Compile libraries in unity batches" ON)
set(HULLBAY_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")
set(HULLBAY_UNITY_SKIP)

# Test programs the same way: all the files of one test program are one
# compile (batch size 0). Every test compile pays a fixed price before its
# own code (loading the precompiled header, parsing the code under test and
# its schemas: 3-5 CPU s of a typical unit test's 9), which the files of one
# program share. For the same reason a directory's tests are one program
# where they link alike (keeldb, core/metadata, the registry tests, ...): a
# link and a compile each saved; every test case stays, under its name.
# File-local names of two test files of one program must differ.
# -DHULLBAY_TEST_UNITY=OFF compiles every test file on its own.
option(HULLBAY_TEST_UNITY "Compile each test program's files as one unit" ON)
# Small unit tests of several directories as one program (hullbay_test's
# GROUP, cmake/Hullbay.cmake).
option(HULLBAY_TEST_GROUPS "Merge the unit tests of a test group into one program" ON)

# The unity sources are made here rather than by CMake's UNITY_BUILD: CMake
# includes each file by its absolute path, which differs between two clones
# and so misses the compiler cache (ccache's base directory rewrites paths on
# the command line, not in a file's text). Ours include each file by its path
# relative to the unity source, so a clone in another folder (a worktree, a
# CI checkout) reuses what another one compiled. The batches are made at the
# end of the directory, once every source and source property of the target
# is known; like CMake's, they leave out sources that carry compile
# properties of their own, generated sources and other languages.

# hullbay_unity(TARGET SOURCES...): a unity build for TARGET, leaving out
# the files listed in HULLBAY_UNITY_SKIP.
function(hullbay_unity target)
  if(NOT HULLBAY_UNITY)
    return()
  endif()
  _hullbay_defer_unity(${target} ${HULLBAY_UNITY_BATCH})
endfunction()

# hullbay_test_unity(TARGET SOURCES...): the files of test program TARGET as
# one unit, leaving out the files listed in HULLBAY_UNITY_SKIP.
function(hullbay_test_unity target)
  list(LENGTH ARGN n)
  if(NOT HULLBAY_TEST_UNITY OR n LESS 2)
    return()
  endif()
  _hullbay_defer_unity(${target} 0)
endfunction()

# A deferred call evaluates its arguments when it runs: pass their values.
function(_hullbay_defer_unity target batch)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _hullbay_make_unity [[${target}]] [[${batch}]])")
endfunction()

# Replaces TARGET's C++ sources by unity sources of BATCH files each (0: one
# for all).
function(_hullbay_make_unity target batch)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(bin ${target} BINARY_DIR)
  set(unity_dir ${bin}/${target}_unity)
  set(keep)
  set(pending)
  foreach(src IN LISTS srcs)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    set(alone FALSE)
    if(NOT src MATCHES "\\.(cc|cpp|cxx)$" OR src MATCHES "^\\$<" OR rel IN_LIST HULLBAY_UNITY_SKIP)
      set(alone TRUE)
    else()
      foreach(prop GENERATED HEADER_FILE_ONLY COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                   INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION OBJECT_DEPENDS)
        get_source_file_property(value ${src} ${prop})
        if(value)
          set(alone TRUE)
        endif()
      endforeach()
    endif()
    if(alone)
      list(APPEND keep ${src})
    else()
      list(APPEND pending ${abs})
    endif()
  endforeach()
  list(LENGTH pending n)
  if(n LESS 2)
    return()
  endif()
  if(batch EQUAL 0)
    set(batch ${n})
  endif()
  set(index 0)
  set(text "")
  set(count 0)
  foreach(abs IN LISTS pending)
    file(RELATIVE_PATH rel ${unity_dir} ${abs})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL batch)
      file(CONFIGURE OUTPUT ${unity_dir}/unity_${index}.cc CONTENT "/* made by cmake/BuildSpeed.cmake */\n${text}" @ONLY)
      list(APPEND keep ${unity_dir}/unity_${index}.cc)
      math(EXPR index "${index} + 1")
      set(text "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT ${unity_dir}/unity_${index}.cc CONTENT "/* made by cmake/BuildSpeed.cmake */\n${text}" @ONLY)
    list(APPEND keep ${unity_dir}/unity_${index}.cc)
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${keep})
endfunction()
