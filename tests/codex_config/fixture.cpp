/*
 * Gives a test its own Codex home and builds the login texts to put in it. Constructing the home
 * points CODEX_HOME at a folder inside a temporary directory, so code under test that looks up the
 * variable lands on the same files the helpers seed and read. The token helpers work on strings
 * alone: the login text wraps an ID token made from the caller's claims, and a test decides
 * whether to write it to the home.
 */
#include "codex_config/fixture.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace tarnlex::codex_config::testing {

// Members are built in declaration order, dir, then home, then env, and each needs the one before
// it. Reordering them in the struct would break this.
CodexHome::CodexHome() : home(dir.path() / "codex-home"), env("CODEX_HOME", home.c_str()) {}

void CodexHome::put(const std::string& name, const std::string& text) const { tarnlex::testing::write_file(home / name, text); }

std::string CodexHome::get(const std::string& name) const { return tarnlex::testing::read_file(home / name); }

bool CodexHome::has(const std::string& name) const { return fs::exists(home / name); }

std::vector<std::string> CodexHome::names_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    // With an error code the iterator does not throw on a missing home, so the result is then an
    // empty list.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home, ec))
        if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tarnlex::codex_config::testing

#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "core/strict_base64.h"

namespace tarnlex::codex_config::testing {

std::string id_token(const std::string& claims_json, bool pad) {
    auto url = [](const std::string& text, bool keep_pad) {
        std::string b = core::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
        // Only the payload can keep its padding; the header passes false. An empty text gives npos
        // + 1, which is 0, so the erase is harmless.
        if (!keep_pad) b.erase(b.find_last_not_of('=') + 1);
        return b;
    };
    return url(R"({"alg":"none"})", false) + "." + url(claims_json, pad) + ".sig";
}

std::string oauth_auth_text(const std::string& claims_json, const std::optional<std::string>& account_id) {
    nlohmann::json tokens = {{"id_token", id_token(claims_json)}, {"access_token", "at"}, {"refresh_token", "rt"}};
    if (account_id) tokens["account_id"] = *account_id;
    return core::dump_json(nlohmann::json{{"OPENAI_API_KEY", nullptr}, {"tokens", tokens}});
}

}  // namespace tarnlex::codex_config::testing
