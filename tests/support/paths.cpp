/*
 * Turns two paths fixed at compile time into shared path objects, each built at its first use.
 */
#include "support/paths.h"

namespace tarnlex::testing {

const std::filesystem::path& fixtures_dir() {
    static const std::filesystem::path dir = TARNLEX_FIXTURES_DIR;
    return dir;
}

const std::filesystem::path& binary_dir() {
    static const std::filesystem::path dir = TARNLEX_BINARY_DIR;
    return dir;
}

// Two levels up: <checkout>/tests/fixtures gives <checkout>.
std::filesystem::path source_dir() { return fixtures_dir().parent_path().parent_path(); }

}  // namespace tarnlex::testing
