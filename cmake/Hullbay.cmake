# Helpers shared by every directory.
#
# hullbay_library(NAME SOURCES ... [DEPS ...] [TEST])
#   A static library whose headers are included as "dir/file.h" from the
#   source root.
#   With TEST, a library only tests use: compiled like test code (see
#   hullbay_test_code).
# hullbay_test_code(TARGET)
#   TARGET, a library or program that only tests use (a helper a test
#   links, a program a test starts), is compiled like the tests: without
#   optimisation and with their precompiled header. Not for anything a
#   benchmark links or starts: its figures would change.
# hullbay_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s]
#              [DEFINES NAME=value ...] [PROGRAMS target ...] [GROUP PROGRAM])
#   A GoogleTest binary registered with CTest; with GROUP, part of the
#   test program PROGRAM that several directories share (see below).
#   DEFINES are the test's compile definitions (generator expressions
#   allowed: "X=\"$<TARGET_FILE:x>\""), PROGRAMS the targets it starts or
#   reads, built before it. Given here rather than set on the target after
#   the call, they follow the test into its group; without one they apply
#   to the test's own program, so both ways build the same test.
function(hullbay_library name)
  cmake_parse_arguments(A "TEST" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(A_TEST)
    hullbay_test_code(${name})
  else()
    _hullbay_size_opt(opt)
    target_compile_options(${name} PRIVATE ${opt})
    set(pch hullbay_lib_pch)
    if(opt)
      set(pch hullbay_lib_pch_size)
    endif()
    hullbay_use_lib_pch(${name} ${pch})
  endif()
  hullbay_unity(${name} ${A_SOURCES})
endfunction()

# hullbay_use_lib_pch(TARGET PCH): TARGET reuses the libraries' precompiled
# header PCH (hullbay_lib_pch or hullbay_lib_pch_size, or their protobuf
# variants hullbay_lib_pb_pch and hullbay_lib_pb_pch_size), when it exists.
# A plain header is taken in its protobuf variant when TARGET's sources use
# protobuf (hullbay_uses_protobuf).
function(hullbay_use_lib_pch target pch)
  if(NOT TARGET ${pch})
    return()
  endif()
  if(NOT pch MATCHES "_pb_")
    hullbay_uses_protobuf(${target} pb)
    string(REPLACE "_pch" "_pb_pch" pb_pch ${pch})
    if(pb AND TARGET ${pb_pch})
      set(pch ${pb_pch})
    endif()
  endif()
  # -pthread and FMT_SHARED: the flags the precompiled header was made with.
  target_compile_options(${target} PRIVATE -pthread)
  target_compile_definitions(${target} PRIVATE FMT_SHARED)
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

function(hullbay_test_code target)
  separate_arguments(test_flags UNIX_COMMAND "${HULLBAY_TEST_CXX_FLAGS}")
  target_compile_options(${target} PRIVATE -pthread ${test_flags})
  # fmt's and gtest's definitions: the flags the precompiled header was made with.
  target_link_libraries(${target} PRIVATE fmt::fmt)
  if(TARGET GTest::gtest)
    target_link_libraries(${target} PRIVATE GTest::gtest)
  endif()
  if(TARGET hullbay_test_pch)
    hullbay_uses_protobuf(${target} pb)
    if(pb)
      target_precompile_headers(${target} REUSE_FROM hullbay_test_pb_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM hullbay_test_pch)
    endif()
  endif()
endfunction()

function(hullbay_test name)
  if(NOT HULLBAY_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT;GROUP" "SOURCES;DEPS;LABELS;DEFINES;PROGRAMS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(A_GROUP AND HULLBAY_TEST_GROUPS)
    _hullbay_group_test(${name} ${A_GROUP} "${A_TIMEOUT}" "${A_LABELS}" "${A_SOURCES}" "${A_DEPS}"
      "${A_DEFINES}" "${A_PROGRAMS}")
    return()
  endif()
  _hullbay_add_test(${name} "${A_TIMEOUT}" "${A_LABELS}" "${A_SOURCES}" "${A_DEPS}" "${A_DEFINES}"
    "${A_PROGRAMS}")
  hullbay_test_unity(${name} ${A_SOURCES})
endfunction()

# One test program from its sources, dependencies, definitions and the
# programs it needs (see hullbay_test).
function(_hullbay_add_test name timeout labels sources deps defines programs)
  add_executable(${name} ${sources})
  if(defines)
    target_compile_definitions(${name} PRIVATE ${defines})
  endif()
  if(programs)
    add_dependencies(${name} ${programs})
  endif()
  # fmt::fmt and -pthread: the flags the tests' precompiled header was made
  # with (cmake/BuildSpeed.cmake), which some tests would otherwise lack.
  # pkg_testutil for every test: its temporary directory links the tree removal.
  target_link_libraries(${name} PRIVATE ${deps} pkg_testutil GTest::gtest GTest::gmock GTest::gtest_main fmt::fmt)
  hullbay_test_code(${name})
  target_link_options(${name} PRIVATE ${HULLBAY_TEST_LINK_FLAGS})
  if(HULLBAY_SANITIZE)
    # Sanitized code runs several times slower (and a leak check ends each
    # process): a test that fits its time in a normal build must not time
    # out here.
    math(EXPR timeout "${timeout} * 4")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${timeout} LABELS "${labels}")
endfunction()

# Test groups (hullbay_test ... GROUP <program>): tests of many
# directories (small unit tests, end-to-end tests), which would each be a
# program of their own, are one program <program>, made at the end of the
# configuration from every member's sources and dependencies; with
# HULLBAY_TEST_UNITY its files are one compile. Each of them pays the same
# fixed price before its own code (loading the precompiled header, the test
# framework's and the project's common inline code): a group pays it once,
# and links once. Every test case keeps its name. A member brings its
# definitions and the programs it needs (DEFINES, PROGRAMS) into the group,
# which has the union of both. In one unit a macro has one value, so one
# name defined with two values in a group stops the configuration (name
# them apart: a test would otherwise run against another test's file); and
# a member's sources see the other members' definitions (an #ifdef of one
# of them would change). A member has no other settings of its own after
# the call (forced links, compile options): a test that needs them stays a
# program of its own, and so does one that leaves process-wide state behind
# for the tests after it (the reaper's hook) or has a main() of its own.
# Members of a group have the same labels and the same main (gtest's, or
# the mount namespace's: never both in one group); the group takes the
# longest time-out. The tests of a group are registered with CTest from
# the build root, their working directory then: a member must not depend
# on its own, nor on the name of its program. -DHULLBAY_TEST_GROUPS=OFF
# makes every member a program of its own again.
function(_hullbay_group_test name group timeout labels sources deps defines programs)
  set(abs)
  foreach(src IN LISTS sources)
    get_filename_component(a ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND abs ${a})
  endforeach()
  get_property(known GLOBAL PROPERTY HULLBAY_TEST_GROUP_NAMES)
  if(NOT group IN_LIST known)
    set_property(GLOBAL APPEND PROPERTY HULLBAY_TEST_GROUP_NAMES ${group})
    set_property(GLOBAL PROPERTY HULLBAY_TEST_GROUP_${group}_LABELS "${labels}")
    set_property(GLOBAL PROPERTY HULLBAY_TEST_GROUP_${group}_TIMEOUT ${timeout})
    if(NOT known)
      cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _hullbay_make_test_groups)
    endif()
  else()
    get_property(glabels GLOBAL PROPERTY HULLBAY_TEST_GROUP_${group}_LABELS)
    if(NOT "${glabels}" STREQUAL "${labels}")
      message(FATAL_ERROR "${name}: labels \"${labels}\" differ from those of test group ${group} (\"${glabels}\")")
    endif()
    get_property(gtimeout GLOBAL PROPERTY HULLBAY_TEST_GROUP_${group}_TIMEOUT)
    if(timeout GREATER gtimeout)
      set_property(GLOBAL PROPERTY HULLBAY_TEST_GROUP_${group}_TIMEOUT ${timeout})
    endif()
  endif()
  foreach(def IN LISTS defines)
    string(REGEX MATCH "^[A-Za-z_][A-Za-z0-9_]*" macro "${def}")
    if(NOT macro)
      message(FATAL_ERROR "${name}: \"${def}\" is not a definition NAME or NAME=value")
    endif()
    get_property(seen GLOBAL PROPERTY HULLBAY_TEST_GROUP_${group}_DEFINE_${macro} SET)
    if(seen)
      get_property(other GLOBAL PROPERTY HULLBAY_TEST_GROUP_${group}_DEFINE_${macro})
      get_property(by GLOBAL PROPERTY HULLBAY_TEST_GROUP_${group}_DEFINE_${macro}_BY)
      if(NOT "${other}" STREQUAL "${def}")
        message(FATAL_ERROR "test group ${group}: ${by} defines ${other} and ${name} defines ${def}; "
          "in one program ${macro} has one value: give one of them another name")
      endif()
    else()
      set_property(GLOBAL PROPERTY HULLBAY_TEST_GROUP_${group}_DEFINE_${macro} "${def}")
      set_property(GLOBAL PROPERTY HULLBAY_TEST_GROUP_${group}_DEFINE_${macro}_BY ${name})
      set_property(GLOBAL APPEND PROPERTY HULLBAY_TEST_GROUP_${group}_DEFINES "${def}")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY HULLBAY_TEST_GROUP_${group}_SOURCES ${abs})
  set_property(GLOBAL APPEND PROPERTY HULLBAY_TEST_GROUP_${group}_DEPS ${deps})
  set_property(GLOBAL APPEND PROPERTY HULLBAY_TEST_GROUP_${group}_PROGRAMS ${programs})
  set_property(GLOBAL APPEND PROPERTY HULLBAY_TEST_GROUP_${group}_MEMBERS ${name})
endfunction()

function(_hullbay_make_test_groups)
  get_property(groups GLOBAL PROPERTY HULLBAY_TEST_GROUP_NAMES)
  foreach(group IN LISTS groups)
    get_property(sources GLOBAL PROPERTY HULLBAY_TEST_GROUP_${group}_SOURCES)
    get_property(deps GLOBAL PROPERTY HULLBAY_TEST_GROUP_${group}_DEPS)
    get_property(labels GLOBAL PROPERTY HULLBAY_TEST_GROUP_${group}_LABELS)
    get_property(timeout GLOBAL PROPERTY HULLBAY_TEST_GROUP_${group}_TIMEOUT)
    get_property(defines GLOBAL PROPERTY HULLBAY_TEST_GROUP_${group}_DEFINES)
    get_property(programs GLOBAL PROPERTY HULLBAY_TEST_GROUP_${group}_PROGRAMS)
    list(REMOVE_DUPLICATES sources)
    list(REMOVE_DUPLICATES deps)
    list(REMOVE_DUPLICATES programs)
    _hullbay_add_test(${group} "${timeout}" "${labels}" "${sources}" "${deps}" "${defines}" "${programs}")
    list(LENGTH sources n)
    if(HULLBAY_TEST_UNITY AND n GREATER 1)
      # Called here directly: this is already the end of the configuration.
      _hullbay_make_unity(${group} 0)
    endif()
  endforeach()
endfunction()

# hullbay_proto_library(NAME PROTOS a.proto ... [PROTO_ROOT dir] [DEPS ...]
#                       [GRPC] [FERROW])
#   Compiles .proto files (paths relative to PROTO_ROOT, default the source
#   root) into a static library. Generated code is compiled once, here, and
#   nowhere else. Descriptors register themselves from static initialisers,
#   so users link the library with hullbay_force_link() to keep them.
#   Outputs go under the build root at the proto's path relative to
#   PROTO_ROOT ("types/mount.proto" -> "types/mount.pb.h").
#   GRPC adds the stock gRPC stubs (x.grpc.pb.h); FERROW adds our own
#   plug-in's ferrow service interfaces, registration and clients
#   (x.ferrow.pb.h) and links the ferrow library.
#   HULLBAY_OPTS passes extra generator names to our plug-in (comma list).
#   SIZE compiles the generated code at HULLBAY_SIZE_OPT in Release builds,
#   for schemas whose messages no benchmark's data path carries.
#   OUT_SUBDIR puts the outputs under that directory of the build root (the
#   schema keeps its registered name; "request.proto" with OUT_SUBDIR ferrow
#   is included as "ferrow/request.pb.h").
function(hullbay_proto_library name)
  cmake_parse_arguments(A "GRPC;FERROW;SIZE" "PROTO_ROOT;OUT_SUBDIR" "PROTOS;DEPS;PLUGIN_OUT;HULLBAY_OPTS" ${ARGN})
  if(NOT A_PROTO_ROOT)
    set(A_PROTO_ROOT ${PROJECT_SOURCE_DIR})
  endif()
  set(out_dir ${PROJECT_BINARY_DIR})
  if(A_OUT_SUBDIR)
    set(out_dir ${PROJECT_BINARY_DIR}/${A_OUT_SUBDIR})
    file(MAKE_DIRECTORY ${out_dir})
  endif()
  set(hb_gens ${A_HULLBAY_OPTS})
  if(A_FERROW)
    list(APPEND hb_gens ferrow)
  endif()
  set(srcs)
  set(hdrs)
  foreach(p IN LISTS A_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" base ${p})
    set(outs ${out_dir}/${base}.pb.cc ${out_dir}/${base}.pb.h)
    set(args --cpp_out=${out_dir})
    set(deps ${A_PROTO_ROOT}/${p})
    if(A_GRPC)
      list(APPEND outs ${out_dir}/${base}.grpc.pb.cc ${out_dir}/${base}.grpc.pb.h)
      list(APPEND args --grpc_out=${out_dir} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    if(hb_gens)
      foreach(g IN LISTS hb_gens)
        list(APPEND outs ${out_dir}/${base}.${g}.pb.cc ${out_dir}/${base}.${g}.pb.h)
      endforeach()
      list(JOIN hb_gens "," hb_opt)
      list(APPEND args --hullbay_out=${hb_opt}:${out_dir}
                       --plugin=protoc-gen-hullbay=$<TARGET_FILE:protoc-gen-hullbay>)
      list(APPEND deps protoc-gen-hullbay)
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${PROTOC} -I${A_PROTO_ROOT} -I${PROJECT_SOURCE_DIR}/api -I/usr/include ${args} ${A_PROTO_ROOT}/${p}
      DEPENDS ${deps}
      COMMENT "protoc ${p}"
      VERBATIM)
    list(FILTER outs INCLUDE REGEX "\\.cc$")
    list(APPEND srcs ${outs})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  if(A_OUT_SUBDIR)
    target_include_directories(${name} PRIVATE ${out_dir})
  endif()
  target_link_libraries(${name} PUBLIC PkgConfig::PROTOBUF ${A_DEPS})
  if(A_GRPC)
    target_link_libraries(${name} PUBLIC gRPC::grpc++)
  endif()
  if(A_FERROW)
    target_link_libraries(${name} PUBLIC ferrow)
  endif()
  # Generated code is not ours to lint.
  target_compile_options(${name} PRIVATE -w)
  if(A_SIZE AND HULLBAY_SIZE_OPT AND CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${name} PRIVATE ${HULLBAY_SIZE_OPT})
    hullbay_use_lib_pch(${name} hullbay_lib_pb_pch_size)
  else()
    hullbay_use_lib_pch(${name} hullbay_lib_pb_pch)
  endif()
endfunction()

# Links a library whole into a target so that static registrations
# (descriptors, plug-ins) are never dropped by the linker.
function(hullbay_force_link target)
  if(NOT TARGET ${target})
    return()  # a test of a build without tests
  endif()
  foreach(lib IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
endfunction()
