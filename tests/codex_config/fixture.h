#pragma once
// A temporary Codex home (CODEX_HOME) per test, with helpers to seed and read its files.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::codex_config::testing {

struct CodexHome {
    tarnlex::testing::TempDir dir;
    std::filesystem::path home;
    tarnlex::testing::ScopedToolHome env;
    CodexHome();
    std::filesystem::path operator/(const std::string& name) const { return home / name; }
    void put(const std::string& name, const std::string& text) const;
    std::string get(const std::string& name) const;
    bool has(const std::string& name) const;
    // File names in the home starting with prefix, sorted.
    std::vector<std::string> names_starting(const std::string& prefix) const;
};

}  // namespace tarnlex::codex_config::testing

namespace tarnlex::codex_config::testing {

// An unsigned ID token whose payload is claims_json encoded as given (base64url, no padding
// unless pad is set).
std::string id_token(const std::string& claims_json, bool pad = false);
// An auth.json of an OAuth login with that ID token (and tokens.account_id when given).
std::string oauth_auth_text(const std::string& claims_json, const std::optional<std::string>& account_id = std::nullopt);

}  // namespace tarnlex::codex_config::testing
