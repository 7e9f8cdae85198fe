# Precompiled headers for the standard library, fmt, GoogleTest and GoogleMock.
#
# Most translation units include the same few heavy headers; parsing them again
# for every object is a large share of a build's CPU time. Three host targets
# each compile one precompiled header, and every target made by qv_library,
# qv_executable, qv_test and qv_benchmark reuses the one whose flags it shares
# (GCC uses a precompiled header only when the optimisation level, the
# sanitizer and the macros it tests are the same, and crashes on some
# mismatched optimisation levels, so they are grouped by level):
#   qv_pch_product  product code, benchmarks and tools: the build type's level
#   qv_pch_fixture  fixture libraries under testing/: QV_TEST_OPTIMIZATION
#   qv_pch_test     test programs: QV_TEST_OPTIMIZATION, plus gtest and gmock
# A target marked QV_FULL_OPTIMIZATION uses the product header, or none when it
# is a test program. Only stable third-party and standard headers go in: a
# header of ours in here would rebuild every object whenever it changed.
#
# Off unless asked for (-DQV_PCH=ON). Loading a 100-130 MB header costs each
# object up to a second of system time, and with a job per core the loads
# compete for memory: a clean release build with eight jobs took 3,264 s of
# summed job time with them against 2,219 s without. A single compile of the
# heaviest test source gains (11.5 -> 7.5 s), so a build with few jobs may
# want them. With ccache, precompiled headers need
# sloppiness=pch_defines,time_macros; a ccache launcher given through
# CMAKE_<LANG>_COMPILER_LAUNCHER gets it set for its compiles (below).

option(QV_PCH "Precompile the heavy standard and third-party headers" OFF)

set(QV_PCH_COMMON_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <sstream> <string> <string_view> <thread> <utility>
  <vector>
  <fmt/format.h>)
set(QV_PCH_TEST_HEADERS ${QV_PCH_COMMON_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Sources compiled without them: g++ 12 inlines std::string moves differently
# after a precompiled header and then reports a false -Warray-bounds in
# <bits/char_traits.h> on these (paths relative to the source root).
set(QV_PCH_SKIP_SOURCES
  src/recorder/multi_record/multi_record_pulse_test.cpp
  src/recorder/platform/pulse/pulse_engine.cpp)

if(QV_PCH)
  foreach(lang C CXX)
    set(launcher "${CMAKE_${lang}_COMPILER_LAUNCHER}")
    if(launcher MATCHES "ccache" AND NOT launcher MATCHES "CCACHE_SLOPPINESS")
      set(CMAKE_${lang}_COMPILER_LAUNCHER
        ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${launcher})
    endif()
  endforeach()

  function(qv_pch_host target)
    cmake_parse_arguments(ARG "" "" "HEADERS;LINK" ${ARGN})
    add_library(${target} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/host.cpp)
    target_link_libraries(${target} PRIVATE ${ARG_LINK})
    qv_apply_warnings(${target})
    list(TRANSFORM ARG_HEADERS REPLACE "^(.+)$" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
    target_precompile_headers(${target} PRIVATE ${ARG_HEADERS})
  endfunction()

  qv_pch_host(qv_pch_product HEADERS ${QV_PCH_COMMON_HEADERS} LINK fmt::fmt)
  qv_pch_host(qv_pch_fixture HEADERS ${QV_PCH_COMMON_HEADERS} LINK fmt::fmt)
  qv_apply_test_optimization(qv_pch_fixture)
  qv_pch_host(qv_pch_test HEADERS ${QV_PCH_TEST_HEADERS} LINK fmt::fmt GTest::gmock)
  qv_apply_test_optimization(qv_pch_test)
endif()

# Called by the target helpers; decides at the end of the calling directory,
# once the target's properties (QV_FULL_OPTIMIZATION) are set. KIND is product,
# fixture or test.
function(qv_use_pch target kind)
  if(QV_PCH)
    # A deferred call's arguments are expanded when it runs: pass values.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL qv_use_pch_now [[${target}]] [[${kind}]])")
  endif()
endfunction()

function(qv_use_pch_now target kind)
  get_target_property(full ${target} QV_FULL_OPTIMIZATION)
  if(full AND NOT kind STREQUAL "product")
    if(kind STREQUAL "test")
      return()
    endif()
    set(kind product)
  endif()
  # A precompiled header carries the code-generation options it was made
  # with (-f..., -m..., -O...) and they replace the object's own: a target
  # that adds such options of its own goes without.
  get_target_property(host_options qv_pch_${kind} COMPILE_OPTIONS)
  get_target_property(options ${target} COMPILE_OPTIONS)
  foreach(option IN LISTS options)
    if(option MATCHES "^-[fmO]" AND NOT option IN_LIST host_options)
      return()
    endif()
  endforeach()
  # The macros the headers test must match: fmt's and gtest's come with
  # their targets.
  target_link_libraries(${target} PRIVATE fmt::fmt)
  if(kind STREQUAL "test")
    target_link_libraries(${target} PRIVATE GTest::gmock)
  endif()
  # A header that cannot be used is only slower, never wrong: a warning.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-error=invalid-pch>)
  target_precompile_headers(${target} REUSE_FROM qv_pch_${kind})
  # The same for single sources with such options, and for the listed ones.
  set(skip)
  foreach(src IN LISTS QV_PCH_SKIP_SOURCES)
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${CMAKE_SOURCE_DIR}/${src}")
    endif()
    list(APPEND skip "${src}")
  endforeach()
  get_target_property(sources ${target} SOURCES)
  foreach(src IN LISTS sources)
    get_source_file_property(src_options "${src}" COMPILE_OPTIONS)
    get_source_file_property(src_flags "${src}" COMPILE_FLAGS)
    get_filename_component(path "${src}" ABSOLUTE)
    if(path IN_LIST skip OR src_options MATCHES "(^|;)-[fmO]" OR src_flags MATCHES "(^| )-[fmO]")
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()
