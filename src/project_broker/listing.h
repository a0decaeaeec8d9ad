#pragma once
// Bounded walks of a project folder for the MCP tools: the directory tree an agent browses and the
// files that come with a skill. Unreadable folders are passed over; links to folders are listed
// but never entered, so a walk cannot leave the project or loop.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace tarnlex::project_broker {

// The most entries one directory listing holds.
inline constexpr std::size_t kListedEntriesMax = 500;
// The most accompanying files of one skill, and the deepest folder level searched for them.
inline constexpr std::size_t kSkillReferencesMax = 100;
inline constexpr std::uint32_t kSkillReferenceDepthMax = 4;

// Appends {"path", "dir"} objects, depth first in name order, each folder followed by its own
// contents, until max_depth levels or the entry cap; dependency and build folders are skipped.
void list_dir(const std::filesystem::path& root, const std::filesystem::path& dir, std::uint32_t max_depth,
              std::uint32_t depth, nlohmann::json& entries);

// Appends {"file", "bytes"} objects of the files below dir (skip: the skill file itself), in name
// order, five folder levels at most, until the cap.
void list_skill_references(const std::filesystem::path& root, const std::filesystem::path& dir,
                           const std::filesystem::path& skip, std::uint32_t depth, nlohmann::json& references);

}  // namespace tarnlex::project_broker
