# ccache, mold and warning flags.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Precompiled headers need these sloppiness settings to hit the cache; paths are hashed
  # relative to the source folder so a fresh clone elsewhere reuses the cache.
  set(ccache_env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${ccache_env} ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${ccache_env} ${CCACHE_PROGRAM})
endif()

# g++ collects its own garbage from a heap of 128 MB on, again and again as a large translation
# unit grows: up to a seventh of a unit's compile time. From 1 GB on, most units never collect,
# and the largest takes about a quarter more memory (2.7 GB instead of 2.1), so a build folder
# asks for it only where each core `make build` keeps busy has 3 GB. The code made is the same.
# The cores this process may run on (`make`'s jobs and the tests' cpu resource count them).
execute_process(COMMAND nproc OUTPUT_VARIABLE tarnlex_cores OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT tarnlex_cores MATCHES "^[1-9][0-9]*$")
  set(tarnlex_cores 1)
endif()
cmake_host_system_information(RESULT tarnlex_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR tarnlex_memory_per_core "${tarnlex_memory_mb} / ${tarnlex_cores}")
set(tarnlex_heap_default "")
if(tarnlex_memory_per_core GREATER_EQUAL 3072)
  set(tarnlex_heap_default 1048576)
endif()
set(TARNLEX_COMPILER_HEAP_KB "${tarnlex_heap_default}" CACHE STRING
  "Heap (KB) g++ fills before it first collects garbage; empty for g++'s own")
if(TARNLEX_COMPILER_HEAP_KB AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options("SHELL:--param ggc-min-heapsize=${TARNLEX_COMPILER_HEAP_KB}")
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()
# Executables load only the shared libraries they call: every test is its own process, and
# loading libraries nothing calls was most of the CPU of a short test.
add_link_options(-Wl,--as-needed)

function(tarnlex_compile_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(TARNLEX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Test code (the test binaries, their precompiled header and the test support library) is built
# without optimisation: that halves its compile time, while the area libraries it tests, the
# applications and the benchmarks stay at -O2.
set(TARNLEX_TEST_OPT -O0 CACHE STRING "Optimisation level of test code")
# GoogleTest's macros put __FILE__ into every test object; named from the checkout's root, a clone
# in another folder still finds them in the compiler cache.
function(tarnlex_test_compile_options target)
  tarnlex_compile_options(${target})
  target_compile_options(${target} PRIVATE ${TARNLEX_TEST_OPT} -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
endfunction()
