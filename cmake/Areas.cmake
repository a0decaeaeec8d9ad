# Unity builds: the sources of one target are compiled in batches of TARNLEX_UNITY_BATCH files, so
# headers are parsed once per batch instead of once per file. Every translation unit also pays a
# fixed fraction of a CPU-second at its end for what the precompiled header leaves to instantiate,
# even when empty, so batches are large: every area but the commands is one unit, and the largest
# takes about 2.3 GB of compiler memory (2.7 GB with the larger garbage heap of Toolchain.cmake).
# Names at file scope (anonymous namespaces, statics, `using`) must therefore be unique within an
# area; -DTARNLEX_UNITY=OFF builds file by file.
option(TARNLEX_UNITY "Compile each area and test binary in batches (unity build)" ON)
set(TARNLEX_UNITY_BATCH 64 CACHE STRING "Source files per unity batch")

function(tarnlex_unity target)
  if(TARNLEX_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARNLEX_UNITY_BATCH})
    # g++ warns of a type in an anonymous namespace used by one with external linkage (a test
    # fixture and its TEST_F classes) unless both sit in the main file, which a batch is not.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# tarnlex_area(<name> [DEPS <libs...>] [EXCLUDE <files...>]): one static library tarnlex_<name>
# from the sources of src/<name>/ but EXCLUDE (which a second library of the folder builds).
function(tarnlex_area name)
  cmake_parse_arguments(A "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded IN LISTS A_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  add_library(tarnlex_${name} STATIC ${sources})
  tarnlex_compile_options(tarnlex_${name})
  target_include_directories(tarnlex_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tarnlex_${name} PUBLIC tarnlex_third_party ${A_DEPS})
  target_precompile_headers(tarnlex_${name} REUSE_FROM tarnlex_pch)
  tarnlex_unity(tarnlex_${name})
endfunction()

# What a heavy test uses (a window test: the application, its web process, Xvfb and WebKitWebDriver;
# a headless Chromium), as cmake/heavy-tests.tsv records it: the CPU seconds of the test and every
# process it starts, and its wall seconds, measured alone on a quiet machine (scripts/test-cpu.py).
# Its average cores, in tenths and half a core at least, is its share of the `cpu` resource, of
# which the build folder's test-resources.json offers ten per core this process may run on and five
# more (written at configure time). The shares are measured alone: under the suite's load each
# heavy test's wall stretches while its CPU does not, and on two cores the heavy tests held about
# 1,190 core-seconds of shares for some 800 of CPU, so at ten per core they alone needed 595 s of a
# 670 s run and ended it two at a time with the cores half idle; half a core more lets a third start.
# A group that mostly waits (typing at a person's pace) takes a few tenths and leaves room for
# another; one measured below the floor also takes one of the `waiting` lanes, one per core, so such
# groups never hold all of ctest's slots while the cores idle (four of them at once had left a
# two-core run at half its cores for a minute). PROCESSORS is the share rounded up to whole cores,
# counted against ctest's jobs (`make test` runs two per core and one more, since most tests wait on
# children and servers). No share is above one core: ctest starts whatever fits in the free slots,
# so on two cores a test that asked for more waited behind the stream of one-core Chromium tests
# until every other heavy test had ended, and then ran alone. What it uses above a core is seconds
# of a start. COST is the CPU seconds, so the most work starts first: by wall seconds the groups
# that mostly wait came first and together held every slot of a two-core run for a minute with a
# third of the cores idle; by CPU they fall between the busy ones. A heavy test not in the table is
# taken as one core. The cheap tests fill the gaps. `make test` passes the file; by hand, run `ctest
# -j <2 x cores + 1> --resource-spec-file test-resources.json` in the build folder. Without the
# file ctest counts no resource, and only PROCESSORS holds them back.
math(EXPR tarnlex_cpu_tenths "${tarnlex_cores} * 10 + 5")
file(WRITE ${CMAKE_BINARY_DIR}/test-resources.json
  "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"cpu\": [{\"id\": \"cores\", \"slots\": ${tarnlex_cpu_tenths}}],"
  " \"waiting\": [{\"id\": \"lanes\", \"slots\": ${tarnlex_cores}}]}]}\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/heavy-tests.tsv)
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/heavy-tests.tsv tarnlex_heavy_rows REGEX "^[^#]")
set(tarnlex_heavy_suites "")
foreach(row IN LISTS tarnlex_heavy_rows)
  if(NOT row MATCHES "^([A-Za-z0-9_]+(:[A-Za-z0-9_]+)?)[ \t]+([0-9]+)\\.([0-9])[ \t]+([0-9]+)\\.([0-9])$")
    message(FATAL_ERROR "cmake/heavy-tests.tsv: not <test> <cpu s>.<tenth> <wall s>.<tenth>: ${row}")
  endif()
  set(tarnlex_heavy_${CMAKE_MATCH_1} "${CMAKE_MATCH_3}${CMAKE_MATCH_4};${CMAKE_MATCH_5}${CMAKE_MATCH_6}")
  if(CMAKE_MATCH_2)
    list(APPEND tarnlex_heavy_suites ${CMAKE_MATCH_1})
  endif()
endforeach()

# tarnlex_heavy_test(<out-var> <name>): the test properties of the heavy test <name> (its row of
# cmake/heavy-tests.tsv; for a binary whose every test is its own ctest test, test_<binary> and the
# average of one). A binary that runs a process per suite has a row per suite, <binary>:<suite>
# (tarnlex_tests gives each suite its own): its suites cost from 3 to 40 CPU seconds, and with one
# average for all, the four longest started among the last tests and ended the run nearly alone.
function(tarnlex_heavy_test out name)
  if(DEFINED tarnlex_heavy_${name})
    list(GET tarnlex_heavy_${name} 0 cpu)
    list(GET tarnlex_heavy_${name} 1 wall)
    if(wall EQUAL 0)
      set(wall 1)
    endif()
    math(EXPR tenths "(${cpu} * 10 + ${wall} - 1) / ${wall}")
    math(EXPR cost "(${cpu} + 5) / 10")
  else()
    set(tenths 10)
    set(cost 100)
  endif()
  # Never below half a core: an application's start keeps about two cores busy for a few seconds,
  # and a group that mostly waits on a person's pace still starts several. The table is measured
  # on a quiet machine: on a busy one walls stretch and shares shrink (measured at load 21-35 they
  # came out a third of these), and a flat floor of two cores held two-core machines to one window
  # test at a time, most of them waiting.
  # A group measured below the floor mostly waits; at most one per core runs at a time (the
  # `waiting` resource), so such groups never hold all of ctest's slots while the cores idle.
  set(waiting "")
  if(tenths LESS 5)
    set(tenths 5)
    set(waiting ",waiting:1")
  elseif(tenths GREATER 10)
    set(tenths 10)
  endif()
  if(tenths GREATER tarnlex_cpu_tenths)
    set(tenths ${tarnlex_cpu_tenths})
  endif()
  math(EXPR processors "(${tenths} + 9) / 10")
  set(${out} PROCESSORS ${processors} RESOURCE_GROUPS cpu:${tenths}${waiting} COST ${cost} PARENT_SCOPE)
endfunction()

# The environment every test runs in: a login shell that skips the developer's profile (see
# tests/support/login-shell).
set(TARNLEX_TEST_ENVIRONMENT "SHELL=${CMAKE_SOURCE_DIR}/tests/support/login-shell")

# tarnlex_tests(<name> LIBS <libs...> [EXCLUDE <files...>] [SOURCES <files...> LABEL <label>]
#               [EACH_TEST] [OWN_PROCESS <suites...>] [HEAVY_SUITES] [PROPERTIES <test properties...>]): one
# GoogleTest executable test_<name> from the sources of tests/<name>/ but EXCLUDE; a second binary
# of one folder names its SOURCES and takes the folder's LABEL. ctest runs each suite as one test
# named <name>:<suite> (cmake/GTestSuites.cmake); the suites named in OWN_PROCESS, and with
# EACH_TEST every suite, run a process per test, named <suite>.<test>. PROPERTIES are given to each
# ctest test; with HEAVY_SUITES each suite also takes its own share and cost (tarnlex_heavy_test).
function(tarnlex_tests name)
  cmake_parse_arguments(T "EACH_TEST;HEAVY_SUITES" "LABEL" "LIBS;EXCLUDE;SOURCES;PROPERTIES;OWN_PROCESS" ${ARGN})
  if(T_SOURCES)
    list(TRANSFORM T_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(excluded IN LISTS T_EXCLUDE)
      list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
    endforeach()
  endif()
  if(NOT T_LABEL)
    set(T_LABEL ${name})
  endif()
  add_executable(test_${name} ${sources} ${CMAKE_SOURCE_DIR}/tests/support/main/all_skipped.cpp)
  tarnlex_test_compile_options(test_${name})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(test_${name} PRIVATE ${T_LIBS} tarnlex_test_support GTest::gtest_main GTest::gmock)
  target_precompile_headers(test_${name} REUSE_FROM tarnlex_test_pch)
  tarnlex_unity(test_${name})
  if(T_EACH_TEST)
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS ${T_LABEL} ENVIRONMENT "${TARNLEX_TEST_ENVIRONMENT}" ${T_PROPERTIES})
    return()
  endif()
  # Like gtest_discover_tests: the list is read when ctest starts, again only after a rebuild.
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/test_${name})
  set(listed ${CMAKE_CURRENT_BINARY_DIR}/test_${name}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/test_${name}_suites_include.cmake)
  string(JOIN "|" own_process ${T_OWN_PROCESS})
  string(JOIN "|" properties LABELS ${T_LABEL} ENVIRONMENT "${TARNLEX_TEST_ENVIRONMENT}" ${T_PROPERTIES})
  # With HEAVY_SUITES each suite is heavy, by its row <name>:<suite> (one core if it has none).
  set(suite_properties "")
  set(suite_default "")
  if(T_HEAVY_SUITES)
    tarnlex_heavy_test(heavy ${name}:)
    string(JOIN "|" suite_default ${heavy})
    foreach(row IN LISTS tarnlex_heavy_suites)
      if(row MATCHES "^${name}:(.+)$")
        tarnlex_heavy_test(heavy ${row})
        string(JOIN "|" entry ${CMAKE_MATCH_1} ${heavy})
        list(APPEND suite_properties ${entry})
      endif()
    endforeach()
  endif()
  file(WRITE ${include_file}
    "if(EXISTS [==[${exe}]==])\n"
    "  if(NOT EXISTS [==[${listed}]==] OR NOT [==[${listed}]==] IS_NEWER_THAN [==[${exe}]==]\n"
    "     OR NOT [==[${listed}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    set(EXE [==[${exe}]==])\n    set(NAME [==[${name}]==])\n"
    "    set(WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n    set(OUT [==[${listed}]==])\n"
    "    set(OWN_PROCESS [==[${own_process}]==])\n    set(PROPERTIES [==[${properties}]==])\n"
    "    set(SUITE_PROPERTIES [==[${suite_properties}]==])\n    set(SUITE_DEFAULT [==[${suite_default}]==])\n"
    "    include([==[${CMAKE_SOURCE_DIR}/cmake/GTestSuites.cmake]==])\n"
    "  endif()\n"
    "  include([==[${listed}]==])\n"
    "else()\n"
    "  add_test(test_${name}_NOT_BUILT test_${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# tarnlex_embed_texts(<name> <files...>): compiles text files the application writes to disk into
# tarnlex_<name> as generated/<name>/embedded_texts.h, each a raw-string constant of
# tarnlex::<name>::embedded named after its file (see EmbedTexts.cmake).
function(tarnlex_embed_texts name)
  set(texts ${ARGN})
  string(JOIN "|" inputs ${texts})
  set(header ${CMAKE_BINARY_DIR}/generated/${name}/embedded_texts.h)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DOUT=${header} -DNAMESPACE=tarnlex::${name}::embedded
            -DINPUTS=${inputs} -P ${CMAKE_SOURCE_DIR}/cmake/EmbedTexts.cmake
    DEPENDS ${texts} ${CMAKE_SOURCE_DIR}/cmake/EmbedTexts.cmake
    COMMENT "Embedding the texts of ${name}" VERBATIM)
  target_sources(tarnlex_${name} PRIVATE ${header})
  target_include_directories(tarnlex_${name} PUBLIC ${CMAKE_BINARY_DIR}/generated)
endfunction()

# tarnlex_embed_pictures(<name> <files...>): compiles pictures into tarnlex_<name> as
# generated/<name>/embedded_pictures.h, each an unsigned char array of tarnlex::<name>::embedded
# named after its file (the binary form of EmbedTexts.cmake).
function(tarnlex_embed_pictures name)
  set(files ${ARGN})
  string(JOIN "|" inputs ${files})
  set(header ${CMAKE_BINARY_DIR}/generated/${name}/embedded_pictures.h)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DOUT=${header} -DNAMESPACE=tarnlex::${name}::embedded
            -DINPUTS=${inputs} -DBINARY=ON -P ${CMAKE_SOURCE_DIR}/cmake/EmbedTexts.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/EmbedTexts.cmake
    COMMENT "Embedding the pictures of ${name}" VERBATIM)
  target_sources(tarnlex_${name} PRIVATE ${header})
  target_include_directories(tarnlex_${name} PUBLIC ${CMAKE_BINARY_DIR}/generated)
endfunction()
