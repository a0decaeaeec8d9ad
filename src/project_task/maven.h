#pragma once
// The Maven probe of a local project folder: the pom's own coordinates, its modules and profiles,
// and how to run Maven there (the project's wrapper or a Maven on the PATH). Reads only; it runs
// no child, so it answers at once on the calling thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tarnlex::project_task {

struct MavenProjectInfo {
    bool is_maven = false;
    std::optional<std::string> artifact_id;
    std::optional<std::string> version;
    std::string mvn_command = "mvn";
    bool uses_wrapper = false;
    bool mvn_available = false;
    std::optional<std::string> mvn_path;
    std::vector<std::string> modules;
    std::vector<std::string> profiles;
};
nlohmann::ordered_json to_json(const MavenProjectInfo& info);

// The text between the first <tag> and the next </tag>, trimmed; none when either tag is
// missing, or the text is empty or holds markup of its own.
std::optional<std::string> xml_tag_text(std::string_view text, std::string_view tag);
// The same, after the pom's <parent> block is cut out, so the parent's coordinates are never
// taken for the project's own.
std::optional<std::string> strip_xml_element(std::string_view pom, std::string_view tag);
// The <module> names of the first <modules> list, in order; empty and commented-out ones skipped.
std::vector<std::string> pom_modules(std::string_view pom);
// The distinct profile ids of the first <profiles> list, in order of first appearance.
std::vector<std::string> pom_profiles(std::string_view pom);

// The wrapper word: "./mvnw" when the folder holds a regular file mvnw, else "mvn".
std::string maven_word(const std::filesystem::path& folder);

// Describes the folder; `path_value` is the PATH searched for mvn. A missing or non-folder path
// is InvalidInput "不是有效目录: <path>".
Result<MavenProjectInfo> detect_maven_project(const std::string& project_path, const std::string& path_value);

}  // namespace tarnlex::project_task
