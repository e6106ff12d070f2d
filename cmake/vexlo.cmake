# Precompiled headers: the standard, JSON and multiprecision headers that most
# translation units parse, built once for all the libraries and once for all
# the test programs. GCC takes a precompiled header only where -fPIC or -fPIE
# and every macro it was made with agree, so each is made by a target of its
# own with no macros of its own (and the libraries define no <name>_EXPORTS).
# Only headers without a static constructor of their own: the header lands in
# every source of oxle.so and backtest.so, which must have none
# (boost/multiprecision/cpp_int.hpp brings the stream initialiser).
option(VEXLO_PCH "Precompile the widely included standard and library headers" ON)
set(VEXLO_PCH_HEADERS
  <algorithm> <array> <chrono> <cmath> <cstddef> <cstdint> <functional> <map> <memory>
  <optional> <set> <span> <string> <string_view> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp>)
if(VEXLO_PCH)
  set(_pch_source ${CMAKE_BINARY_DIR}/pch/pch.cpp)
  file(CONFIGURE OUTPUT ${_pch_source} CONTENT "// The owner of a shared precompiled header.\n")
  add_library(vexlo_pch_libraries OBJECT ${_pch_source})
  target_link_libraries(vexlo_pch_libraries PRIVATE nlohmann_json::nlohmann_json Boost::headers)
  target_precompile_headers(vexlo_pch_libraries PRIVATE ${VEXLO_PCH_HEADERS})
endif()

# Unity builds: a library's or a test program's sources compiled a few to a
# translation unit, so the headers and templates they share are parsed and
# instantiated once per batch rather than once per file. The batch stays small so that the last
# batches of the biggest programs do not leave cores idle, and so that a
# one-file edit recompiles only a handful of files.
option(VEXLO_UNITY "Compile the libraries' and the test programs' sources in unity batches" ON)
set(VEXLO_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
# GCC takes every source a batch includes for a header, and so warns of each
# anonymous-namespace type that a template from a real header captures.
function(vexlo_unity target)
  if(VEXLO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VEXLO_UNITY_BATCH_SIZE})
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# One library per folder of src/: every .cpp in it belongs to the library, so a new
# module is a new file and needs no edit here.
function(vexlo_library name kind)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY VEXLO_ALL_LIBS ${name})
  add_library(${name} ${kind} ${_sources})
  set_target_properties(${name} PROPERTIES DEFINE_SYMBOL "")
  vexlo_unity(${name})
  if(VEXLO_PCH)
    target_precompile_headers(${name} REUSE_FROM vexlo_pch_libraries)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# A precompiled header for programs (position independent executable code with
# the programs' own flags): the shared headers and the given extra ones.
function(vexlo_program_header_target target)
  cmake_parse_arguments(ARG "" "" "LIBS;HEADERS" ${ARGN})
  if(NOT VEXLO_PCH OR TARGET ${target})
    return()
  endif()
  add_library(${target} OBJECT ${CMAKE_BINARY_DIR}/pch/pch.cpp)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE -fPIE)
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json Boost::headers ${ARG_LIBS})
  target_precompile_headers(${target} PRIVATE ${VEXLO_PCH_HEADERS} ${ARG_HEADERS})
endfunction()

# The test programs' header adds GoogleTest.
function(vexlo_test_pch)
  vexlo_program_header_target(vexlo_pch_tests LIBS GTest::gtest GTest::gmock HEADERS <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# The other programs' (the benchmarks') has no GoogleTest, whose namespace they
# may not share.
function(vexlo_program_pch)
  vexlo_program_header_target(vexlo_pch_programs)
endfunction()

set(VEXLO_SERIAL_SHARDS 4 CACHE STRING "Processes side by side for the tests that run alone")

# One GoogleTest executable per library, from every .cpp under tests/<name>/.
function(vexlo_tests name)
  # SERIAL: a gtest filter of suites that run alone (their virtual-time
  # harnesses read outcomes that a starved machine delivers in another order).
  cmake_parse_arguments(ARG "" "SERIAL" "DEPS" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT _sources OR NOT TARGET ${name})
    return()
  endif()
  add_executable(${name}_tests ${_sources})
  target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  vexlo_unity(${name}_tests)
  if(VEXLO_PCH)
    vexlo_test_pch()
    target_precompile_headers(${name}_tests REUSE_FROM vexlo_pch_tests)
  endif()
  # Test support headers sit at tests/<name>/ and are found from every sub-folder.
  target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  target_compile_definitions(${name}_tests PRIVATE VEXLO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${name}/data")
  if(ARG_SERIAL)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                         TEST_FILTER -${ARG_SERIAL})
    # Alone, but in shards side by side: one after another, they held the
    # end of a run with the other cores idle.
    add_test(NAME ${name}_serial
             COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/shards/run_shards.py ${VEXLO_SERIAL_SHARDS}
                     $<TARGET_FILE:${name}_tests> --gtest_filter=${ARG_SERIAL})
    set_tests_properties(${name}_serial PROPERTIES RUN_SERIAL TRUE TIMEOUT 600)
  else()
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  endif()
endfunction()
