# Every third-party library comes from Debian packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(CURL REQUIRED)

# Headers every area may include.
add_library(tarnlex_third_party INTERFACE)
target_link_libraries(tarnlex_third_party INTERFACE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
# nlohmann/json.hpp defines its `_json` and `_json_pointer` literals as inline functions whose bodies
# call the parser for `const char*`: g++ instantiates that parser at the end of every translation
# unit that includes the header (the precompiled one included), used or not, about half a
# CPU-second a unit and most of what an empty unit costs. Nothing here uses the literals, so the
# build includes a copy of the installed header without them; the rest of the library is the
# installed one. Where the header has another shape, the installed header is used as it is.
get_target_property(tarnlex_json_dirs nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
find_file(TARNLEX_JSON_HPP nlohmann/json.hpp PATHS ${tarnlex_json_dirs} NO_DEFAULT_PATH REQUIRED)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TARNLEX_JSON_HPP})
file(READ ${TARNLEX_JSON_HPP} tarnlex_json_text)
string(FIND "${tarnlex_json_text}" "inline namespace literals\n{" tarnlex_literals_begin)
if(tarnlex_literals_begin GREATER 0)
  string(SUBSTRING "${tarnlex_json_text}" 0 ${tarnlex_literals_begin} tarnlex_json_head)
  string(SUBSTRING "${tarnlex_json_text}" ${tarnlex_literals_begin} -1 tarnlex_json_tail)
  string(FIND "${tarnlex_json_tail}" "NLOHMANN_JSON_NAMESPACE_END" tarnlex_literals_end)
  string(SUBSTRING "${tarnlex_json_tail}" ${tarnlex_literals_end} -1 tarnlex_json_tail)
  # And the global names for them (JSON_USE_GLOBAL_UDLS), spelt with or without the space that
  # newer releases leave out where the compiler allows.
  string(REGEX REPLACE "\n[ \t]*using nlohmann::literals::json_literals::operator \"\"[ \t]*_json(_pointer)?[^\n]*" ""
         tarnlex_json_tail "${tarnlex_json_tail}")
  string(REGEX MATCH "\"\"[ \t]*_json" tarnlex_literals_left "${tarnlex_json_tail}")
endif()
if(tarnlex_literals_begin GREATER 0 AND NOT tarnlex_literals_left)
  set(tarnlex_json_dir ${CMAKE_BINARY_DIR}/json-without-literals)
  file(MAKE_DIRECTORY ${tarnlex_json_dir}/nlohmann)
  file(WRITE ${tarnlex_json_dir}/json.hpp.new
    "// Generated from the installed nlohmann/json.hpp without its literals (cmake/Dependencies.cmake).\n"
    "${tarnlex_json_head}${tarnlex_json_tail}")
  # Rewritten only when it changes, so a new configure rebuilds nothing.
  file(COPY_FILE ${tarnlex_json_dir}/json.hpp.new ${tarnlex_json_dir}/nlohmann/json.hpp ONLY_IF_DIFFERENT)
  target_include_directories(tarnlex_third_party SYSTEM BEFORE INTERFACE ${tarnlex_json_dir})
else()
  message(STATUS "nlohmann/json.hpp: literals not found where expected; the installed header is used")
endif()
# Asio and Beast are compiled once, in tarnlex_asio_beast, rather than in every file that includes
# them: header-only, each such file compiled their non-template parts again.
add_library(tarnlex_asio_beast STATIC ${CMAKE_SOURCE_DIR}/cmake/asio_beast.cpp)
tarnlex_compile_options(tarnlex_asio_beast)
target_compile_definitions(tarnlex_asio_beast PUBLIC
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
target_include_directories(tarnlex_asio_beast SYSTEM PUBLIC ${Boost_INCLUDE_DIRS})
target_link_libraries(tarnlex_asio_beast PUBLIC Threads::Threads)
target_link_libraries(tarnlex_third_party INTERFACE tarnlex_asio_beast)
target_compile_definitions(tarnlex_third_party INTERFACE MSGPACK_NO_BOOST)
# msgpack-cxx is unpacked there (see scripts/packages-unpacked.txt).
target_include_directories(tarnlex_third_party SYSTEM INTERFACE /opt/tarnlex-deps/usr/include ${Boost_INCLUDE_DIRS})
