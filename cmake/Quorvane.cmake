# Helpers shared by every component's CMakeLists.txt.
#
#   qv_library(<target> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#   qv_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
#   qv_executable(<target> SOURCES ... [DEPS ...])
#
# Tests carrying the label "tsan" are also built and run under ThreadSanitizer
# by scripts/test.
#
# Test programs and the fixture libraries under testing/ are compiled at
# QV_TEST_OPTIMIZATION (-O1) in the optimised build types: they mostly drive
# product code and wait, and -O2's passes over the expanded gtest and gmock
# macros cost more to compile than they win at run time. Product code keeps the
# build type's level. A test or fixture whose own code does the heavy lifting
# keeps it too:
#   set_target_properties(<target> PROPERTIES QV_FULL_OPTIMIZATION ON)

set(QV_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(QV_WERROR)
  list(APPEND QV_WARNINGS -Werror)
endif()

# Every object is compiled as threaded code (-pthread: _REENTRANT), not only
# those whose libraries ask for it: the precompiled headers (cmake/Pch.cmake)
# are usable only where such macros match. With glibc it changes nothing else.
add_compile_options(-pthread)

# LLVM's linker (Debian's lld, installed by scripts/setup) links the test
# programs in a fraction of the GNU linker's time; without it, the default.
option(QV_USE_LLD "Link with lld when the compiler can" ON)
if(QV_USE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld QV_HAVE_LLD)
  if(QV_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(QV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The instrumentation makes g++ 12 report uninitialised values inside the
  # standard library's own headers (<regex>, std::function moves) that are not
  # there; a sanitizer build with warnings as errors would not build at all.
  add_compile_options(-Wno-maybe-uninitialized)
elseif(QV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QV_SANITIZE must be empty, 'address' or 'thread'")
endif()

function(qv_apply_warnings target)
  target_compile_options(${target} PRIVATE ${QV_WARNINGS})
endfunction()

set(QV_TEST_OPTIMIZATION "-O1" CACHE STRING
  "Optimisation flag for test programs and test fixtures in Release and RelWithDebInfo builds (empty: the build type's own)")

# Placed after the build type's flags, so it is the level in force.
function(qv_apply_test_optimization target)
  if(QV_TEST_OPTIMIZATION)
    set(full "$<BOOL:$<TARGET_PROPERTY:${target},QV_FULL_OPTIMIZATION>>")
    target_compile_options(${target} PRIVATE
      "$<$<AND:$<CONFIG:Release,RelWithDebInfo>,$<NOT:${full}>>:${QV_TEST_OPTIMIZATION}>")
  endif()
endfunction()

function(qv_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} ${ARG_DEPS})
  qv_apply_warnings(${target})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^testing(/|$)")
    qv_apply_test_optimization(${target})
    qv_use_pch(${target} fixture)
  else()
    qv_use_pch(${target} product)
  endif()
endfunction()

function(qv_executable target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  qv_apply_warnings(${target})
  qv_use_pch(${target} product)
endfunction()

function(qv_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  qv_apply_warnings(${name})
  qv_apply_test_optimization(${name})
  qv_use_pch(${name} test)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(env "QV_SOURCE_DIR=${CMAKE_SOURCE_DIR};QV_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(QV_SANITIZE STREQUAL "thread")
    list(APPEND env "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${CMAKE_SOURCE_DIR}/testing/tsan.supp")
  elseif(QV_SANITIZE STREQUAL "address")
    list(APPEND env "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/testing/lsan.supp")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${env}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    if("tsan" IN_LIST ARG_LABELS)
      set_property(GLOBAL APPEND PROPERTY QV_TSAN_TESTS ${name})
    endif()
  endif()
endfunction()

#   qv_benchmark(<name> SOURCES ... [DEPS ...])
function(qv_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  # A tree limited by QV_COMPONENTS may lack a benchmark's libraries: skip it.
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^qv_" AND NOT TARGET ${dep})
      return()
    endif()
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  qv_apply_warnings(${name})
  qv_use_pch(${name} product)
endfunction()
