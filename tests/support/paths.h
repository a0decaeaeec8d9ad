#pragma once
// Where the tests' fixtures and the build's own programs are. Only paths.cpp is compiled with
// the checkout's and build folder's absolute paths, so a checkout in another folder still finds
// every other test object in the compiler cache.
#include <filesystem>

namespace tarnlex::testing {

const std::filesystem::path& fixtures_dir();
const std::filesystem::path& binary_dir();
// The checkout itself (the fixtures' grandparent).
std::filesystem::path source_dir();

}  // namespace tarnlex::testing
