#pragma once
// What a path names, asked without throwing: an error on the way there (nothing at the path, no
// permission) answers no, which is what a look for a file or a folder wants.
#include <filesystem>
#include <system_error>

namespace tarnlex::core {

// A regular file at path, links followed.
inline bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// A folder at path, links followed.
inline bool is_dir(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

}  // namespace tarnlex::core
