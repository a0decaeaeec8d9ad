#pragma once
// Area `src/files/` in full (docs/ARCHITECTURE.md has one line per area): Project probes over
// local folders (namespace `tarnlex::files`): `detect_framework` (`framework.h`)., and the Maven
// probe (`maven.h`: the pom's own coordinates outside its `<parent>` block, a `${property}`
// version resolved from `<properties>`, modules, distinct profiles, the `./mvnw` wrapper and `mvn`
// found by our own PATH search, so it runs no child; its tag and module readers are the scan's
// too).
//
// Project probes over local folders: which known application framework a project is built on.
// Reads only; never fails, an unreadable marker simply does not count.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnlex::files {

struct FrameworkInfo {
    std::string id;
    std::string name;
};
nlohmann::ordered_json to_json(const FrameworkInfo& info);

// The Selvo Plus UniApp family when its marker files and folders score at least 2.
std::optional<FrameworkInfo> detect_framework(const std::filesystem::path& project);

}  // namespace tarnlex::files
