# What keeps a cold build cheap (bench/build/buildcost.py measures it).
#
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

# One precompiled header for every test program: the standard library parts
# nearly every test uses, fmt and gtest. Made once (hullbay_test_pch) and
# reused by each hullbay_test; its flags are the tests' own, so GCC accepts
# it (a test whose flags differ parses the header list as text instead, and
# -Winvalid-pch says so). -pthread is in the tests' flags for that reason:
# protobuf's and gRPC's usage requirements add it to some tests.
# Heavier libraries stay out: GCC loads the whole header into every test,
# and with protobuf's in it a test that does not use protobuf compiled
# slower than with no precompiled header at all.
option(HULLBAY_PCH "Precompiled headers for test programs" ON)
if(HULLBAY_TESTS AND HULLBAY_PCH)
  set(pch_src ${PROJECT_BINARY_DIR}/hullbay_test_pch.cc)
  file(CONFIGURE OUTPUT ${pch_src} CONTENT "// Owner of the tests' precompiled header.\n")
  add_library(hullbay_test_pch OBJECT ${pch_src})
  target_link_libraries(hullbay_test_pch PRIVATE GTest::gtest GTest::gmock fmt::fmt)
  separate_arguments(hullbay_test_flags UNIX_COMMAND "${HULLBAY_TEST_CXX_FLAGS}")
  target_compile_options(hullbay_test_pch PRIVATE -pthread ${hullbay_test_flags})
  target_precompile_headers(hullbay_test_pch PRIVATE
    <algorithm> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem> <functional>
    <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map>
    <utility> <vector> <fmt/core.h> <gtest/gtest.h>)
endif()
