# Run by ctest when it reads the tests (see tarnlex_tests in Areas.cmake): lists the tests of
# EXE and writes OUT, which adds one ctest test per GoogleTest suite, run in one process. A test
# process of ours loads some 190 shared libraries before its first test (about 0.3 s of CPU): one
# process per test spent half the CPU of the cheap tests on that. Suites named in OWN_PROCESS keep
# one process per test (tests that rely on a process of their own).
# Inputs: EXE, NAME (prefix of the test names), WORKDIR, OUT, OWN_PROCESS and PROPERTIES (lists
# separated by "|"), SUITE_PROPERTIES: a list of "<suite>|<properties...>" (a heavy suite's own
# share and cost), and SUITE_DEFAULT: those of a suite not in that list.
string(REPLACE "|" ";" own_process "${OWN_PROCESS}")
string(REPLACE "|" ";" properties "${PROPERTIES}")
foreach(entry IN LISTS SUITE_PROPERTIES)
  string(REPLACE "|" ";" entry "${entry}")
  list(POP_FRONT entry suite)
  set("suite_properties_${suite}" ${entry})
endforeach()
execute_process(COMMAND "${EXE}" --gtest_list_tests WORKING_DIRECTORY "${WORKDIR}" TIMEOUT 60
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}")
endif()

set(suites "")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line MATCHES "^  (.+)$")
    list(APPEND "tests_${suite}" "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^(.+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    set("tests_${suite}" "")
    list(APPEND suites "${suite}")
  endif()
endforeach()

# Bracket arguments keep names with brackets or semicolons whole.
function(quoted out text)
  set(${out} "[==[${text}]==]" PARENT_SCOPE)
endfunction()
set(props "")
foreach(p IN LISTS properties)
  quoted(q "${p}")
  string(APPEND props " ${q}")
endforeach()

set(script "")
foreach(suite IN LISTS suites)
  # (list(FIND): ctest reads this script without the policies that give if() IN_LIST)
  list(FIND own_process "${suite}" own)
  if(NOT own EQUAL -1)
    foreach(test IN LISTS "tests_${suite}")
      quoted(name "${suite}.${test}")
      quoted(filter "--gtest_filter=${suite}.${test}")
      string(APPEND script "add_test(${name} \"${EXE}\" ${filter} --gtest_also_run_disabled_tests)\n"
        "set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY \"${WORKDIR}\""
        " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] TIMEOUT 300${props})\n")
    endforeach()
  else()
    list(LENGTH "tests_${suite}" count)
    # Each test of a suite is bounded as one test was, up to ctest's limit for a window group.
    math(EXPR timeout "300 + 60 * (${count} - 1)")
    if(timeout GREATER 1700)
      set(timeout 1700)
    endif()
    set(suite_props "${props}")
    if(NOT DEFINED "suite_properties_${suite}")
      string(REPLACE "|" ";" "suite_properties_${suite}" "${SUITE_DEFAULT}")
    endif()
    foreach(p IN LISTS "suite_properties_${suite}")
      quoted(q "${p}")
      string(APPEND suite_props " ${q}")
    endforeach()
    quoted(name "${NAME}:${suite}")
    quoted(filter "--gtest_filter=${suite}.*")
    string(APPEND script "add_test(${name} \"${EXE}\" ${filter} --gtest_also_run_disabled_tests)\n"
      "set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY \"${WORKDIR}\""
      " SKIP_REGULAR_EXPRESSION [==[tarnlex-tests: every test of this run was skipped]==]"
      " TIMEOUT ${timeout} COST ${count}${suite_props})\n")
  endif()
endforeach()
# Written aside and renamed into place: several ctest runs at once in one build folder each write
# it when the binary is newer, and one reading it half written stopped with a parse error.
string(RANDOM LENGTH 12 aside)
file(WRITE "${OUT}.${aside}" "${script}")
file(RENAME "${OUT}.${aside}" "${OUT}")
