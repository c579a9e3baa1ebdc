# corvane_library(<name> [SHARED] SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#   Declares one library of the tree. Headers are included by their path from the
#   repository root ("platform/vcl/classes.h"). Shared libraries hide every symbol
#   that is not marked for export.
# corvane_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
#   Declares one GoogleTest binary and registers its tests with CTest.

function(corvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(CORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
endfunction()

function(corvane_library name)
  cmake_parse_arguments(ARG "SHARED" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  corvane_warnings(${name})
endfunction()

# The suites that exercise threads: the wire, apartments, instance threads and
# the registries. `make tsan` builds and runs these (label "threads"; test
# discovery passes one label per test through, so these declare no other).
set(CORVANE_THREADED_TESTS vcl_test corvane_com_test remoting_wire_test qzThreads_test
    bServerLists_test InstanceThreads_test qzMemLim_test)

function(corvane_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(name IN_LIST CORVANE_THREADED_TESTS)
    list(APPEND ARG_LABELS threads)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  corvane_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# corvane_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark program that
# `make bench` runs; it prints the BENCH lines itself (bench/bench_report.h).
function(corvane_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} corvane_bench_support)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  corvane_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY CORVANE_BENCHES ${name})
endfunction()

# Adds every immediate subfolder of the current source folder that has a
# CMakeLists.txt, in name order, so that a new folder needs no edit here.
macro(corvane_add_subdirs)
  file(GLOB _corvane_subdirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _corvane_subdirs)
  foreach(_dir ${_corvane_subdirs})
    if(IS_DIRECTORY ${_dir} AND EXISTS ${_dir}/CMakeLists.txt)
      add_subdirectory(${_dir})
    endif()
  endforeach()
endmacro()
