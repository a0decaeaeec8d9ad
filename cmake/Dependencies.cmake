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
target_compile_definitions(tarnlex_third_party INTERFACE
  BOOST_ASIO_NO_DEPRECATED MSGPACK_NO_BOOST)
# msgpack-cxx is unpacked there (see scripts/packages-unpacked.txt).
target_include_directories(tarnlex_third_party SYSTEM INTERFACE /opt/tarnlex-deps/usr/include ${Boost_INCLUDE_DIRS})
