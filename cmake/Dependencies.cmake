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
