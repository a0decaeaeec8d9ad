#pragma once
// The user's home folder, found one way for every area.
#include <filesystem>
#include <optional>

namespace tarnlex::core {

// $HOME when set and not empty, else the password database's entry, else none.
std::optional<std::filesystem::path> home_dir();

}  // namespace tarnlex::core
