# Helpers shared by every directory.
#
# hullbay_library(NAME SOURCES ... [DEPS ...])
#   A static library whose headers are included as "dir/file.h" from the
#   source root.
# hullbay_test(NAME SOURCES ... [DEPS ...] [LABELS ...])
#   A GoogleTest binary registered with CTest.
function(hullbay_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(TARGET hullbay_lib_pch)
    # -pthread and FMT_SHARED: the flags the precompiled header was made with.
    target_compile_options(${name} PRIVATE -pthread)
    target_compile_definitions(${name} PRIVATE FMT_SHARED)
    target_precompile_headers(${name} REUSE_FROM hullbay_lib_pch)
  endif()
  hullbay_unity(${name} ${A_SOURCES})
endfunction()

function(hullbay_test name)
  if(NOT HULLBAY_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # fmt::fmt and -pthread: the flags the tests' precompiled header was made
  # with (cmake/BuildSpeed.cmake), which some tests would otherwise lack.
  # pkg_testutil for every test: its temporary directory links the tree removal.
  target_link_libraries(${name} PRIVATE ${A_DEPS} pkg_testutil GTest::gtest GTest::gmock GTest::gtest_main fmt::fmt)
  separate_arguments(test_flags UNIX_COMMAND "${HULLBAY_TEST_CXX_FLAGS}")
  target_compile_options(${name} PRIVATE -pthread ${test_flags})
  target_link_options(${name} PRIVATE ${HULLBAY_TEST_LINK_FLAGS})
  if(TARGET hullbay_test_pch)
    target_precompile_headers(${name} REUSE_FROM hullbay_test_pch)
  endif()
  hullbay_test_unity(${name} ${A_SOURCES})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(HULLBAY_SANITIZE)
    # Sanitized code runs several times slower (and a leak check ends each
    # process): a test that fits its time in a normal build must not time
    # out here.
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 4")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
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
#   OUT_SUBDIR puts the outputs under that directory of the build root (the
#   schema keeps its registered name; "request.proto" with OUT_SUBDIR ferrow
#   is included as "ferrow/request.pb.h").
function(hullbay_proto_library name)
  cmake_parse_arguments(A "GRPC;FERROW" "PROTO_ROOT;OUT_SUBDIR" "PROTOS;DEPS;PLUGIN_OUT;HULLBAY_OPTS" ${ARGN})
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
endfunction()

# Links a library whole into a target so that static registrations
# (descriptors, plug-ins) are never dropped by the linker.
function(hullbay_force_link target)
  foreach(lib IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
endfunction()
