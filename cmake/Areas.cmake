# tarnlex_area(<name> [DEPS <libs...>]): one static library tarnlex_<name> from the sources of src/<name>/.
function(tarnlex_area name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(tarnlex_${name} STATIC ${sources})
  tarnlex_compile_options(tarnlex_${name})
  target_include_directories(tarnlex_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tarnlex_${name} PUBLIC tarnlex_third_party ${A_DEPS})
  target_precompile_headers(tarnlex_${name} REUSE_FROM tarnlex_pch)
endfunction()

# tarnlex_tests(<name> LIBS <libs...>): one GoogleTest executable from the sources of tests/<name>/.
function(tarnlex_tests name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${sources})
  tarnlex_compile_options(test_${name})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(test_${name} PRIVATE ${T_LIBS} tarnlex_test_support GTest::gtest_main GTest::gmock)
  target_precompile_headers(test_${name} REUSE_FROM tarnlex_pch)
  target_compile_definitions(test_${name} PRIVATE
    TARNLEX_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
    TARNLEX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
