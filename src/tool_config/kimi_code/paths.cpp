/*
 * Builds the local Kimi paths from kimi_home, passing its error on, and lists the json files that
 * make up a login.
 */
#include "tool_config/kimi_code/paths.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace tarnlex::tool_config::kimi_code {

Fallible<fs::path> config_toml_path() { return TRY(kimi_home()) / "config.toml"; }
Fallible<fs::path> credentials_dir() { return TRY(kimi_home()) / "credentials"; }
Fallible<fs::path> adding_new_credentials_path() { return TRY(kimi_home()) / "credentials.adding-new"; }

Fallible<workspace::FileAddress> config_toml_address() {
    return workspace::FileAddress{TRY(config_toml_path()), kRemoteConfigToml, "config.toml"};
}

std::vector<std::pair<std::string, fs::path>> list_json_files(const fs::path& dir) {
    std::vector<std::pair<std::string, fs::path>> files;
    std::error_code ec;
    // An error while stepping ends the loop and keeps what was found so far. The type check has
    // its own error code, so one unreadable entry is skipped without ending the scan.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        if (it->path().extension() != ".json") continue;
        files.emplace_back(it->path().filename().string(), it->path());
    }
    // Directory order is unspecified; sorting fixes which file's token is found first.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::pair<std::string, fs::path>> list_credential_files() {
    auto dir = credentials_dir();
    // An unresolved home looks the same to callers as having no login files.
    if (!dir) return {};
    return list_json_files(*dir);
}

}  // namespace tarnlex::tool_config::kimi_code
