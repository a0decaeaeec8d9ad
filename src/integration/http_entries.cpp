/*
 * Keeps a stored list of config files that hold an HTTP entry, and uses it to replace or revoke
 * the tokens those entries carry. note_http_entry_file edits the list, while renewal and
 * revocation walk it. Both re-read each file through our_entry, so what the file holds now decides
 * whether an entry counts, and token_of then leads from the token text to its stored record.
 * Renewal writes the given port into the files, so it must run once that port is known; revocation
 * changes neither the files nor the list.
 */
#include "integration/http_entries.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "database/database.h"
#include "database/settings.h"
#include "integration/client_files.h"
#include "integration/clients.h"
#include "integration/tokens.h"
#include "mcp_host/named_tokens.h"
#include "mcp_host/endpoint_state.h"

namespace tarnlex::integration {
namespace {

constexpr std::string_view kLog = "tarnlex_lib::commands::client_integration";

// A missing setting, a failed read and a value that is not an array give an empty list; items that
// are not strings are skipped.
std::vector<std::string> remembered(database::Database& db) {
    std::vector<std::string> out;
    auto stored = database::get_setting(db, db.main(), kHttpEntryFilesSetting);
    if (!stored || !*stored) return out;
    auto doc = core::parse_json(**stored);
    if (!doc.is_array()) return out;
    for (const auto& item : doc)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

void remember(database::Database& db, std::vector<std::string> files) {
    // std::unique compares neighbours only, so the sort has to come first: b, a, b becomes a, b, b
    // and then a, b.
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    if (auto saved = database::set_setting(db, db.main(), kHttpEntryFilesSetting, core::dump_json(nlohmann::json(files))); !saved)
        core::log::warn(kLog, "记录 HTTP 接入文件失败: {}", saved.error().display());
}

// The port of a loopback /mcp address as we write it; none for any other address.
std::optional<std::uint16_t> loopback_mcp_port(std::string_view url) {
    for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"}) {
        if (!url.starts_with(prefix) || !url.ends_with("/mcp")) continue;
        // The 4 is the length of "/mcp", so a port part of "4571" is what remains between prefix
        // and suffix. The prefix ends in a colon, which "/mcp" does not contain, so the two cannot
        // overlap and the length cannot wrap below zero.
        const auto digits = url.substr(prefix.size(), url.size() - prefix.size() - 4);
        std::uint16_t port = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // Parsing must use up the whole text: "80x" stops early and is refused, and "70000" does
        // not fit 16 bits and sets ec.
        if (!digits.empty() && ec == std::errc{} && end == digits.data() + digits.size()) return port;
    }
    return std::nullopt;
}

}  // namespace

void note_http_entry_file(database::Database& db, const fs::path& file, bool holds) {
    auto files = remembered(db);
    // The normalised path is the key, so "a/./b" and "a/b" count as one file whether it is added
    // or forgotten.
    const auto text = path_text(file.lexically_normal());
    std::erase(files, text);
    if (holds) files.push_back(text);
    remember(db, std::move(files));
}

namespace {

// Our HTTP entry in a remembered file: the entry and the token it carries; none when the file is
// gone or the entry is no longer ours (another address, another kind, removed).
struct HttpEntry {
    nlohmann::json entry;
    std::uint16_t port = 0;
    std::string token;
};

std::optional<HttpEntry> our_entry(const std::string& file, std::string_view name) {
    auto text = core::read_file(file);
    if (!text) return std::nullopt;
    const auto doc = core::parse_json(*text);
    // doc is const, and operator[] on a const object must not be given a missing key, hence the
    // contains check before each lookup.
    const auto* servers = doc.is_object() && doc.contains("mcpServers") ? &doc["mcpServers"] : nullptr;
    if (!servers || !servers->is_object() || !servers->contains(name)) return std::nullopt;
    // A copy, because doc ends with this function while the caller still needs the entry's other
    // keys.
    auto entry = (*servers)[std::string(name)];
    if (!entry.is_object()) return std::nullopt;
    const auto url = entry.contains("url") && entry["url"].is_string() ? entry["url"].get<std::string>() : "";
    const auto port = loopback_mcp_port(url);
    if (!port || entry.value("type", "") != "http") return std::nullopt;
    std::string token;
    const auto headers = entry.find("headers");
    if (headers != entry.end() && headers->is_object() && headers->contains("Authorization") && (*headers)["Authorization"].is_string()) {
        token = (*headers)["Authorization"].get<std::string>();
        // 7 is the length of "Bearer " with its space; a value without that prefix is kept whole.
        if (token.starts_with("Bearer ")) token.erase(0, 7);
    }
    return HttpEntry{std::move(entry), *port, std::move(token)};
}

// The token an entry held, as its successor is minted: the same name, workspaces and addresses.
std::optional<mcp_host::McpTokenInfo> token_of(database::Database& db, const std::string& token) {
    // An entry without Authorization text has no record to look up. That, a failed lookup and an
    // unknown token look the same to the callers.
    if (token.empty()) return std::nullopt;
    auto found = mcp_host::find_token_of_text(db, token);
    if (!found) core::log::warn(kLog, "查找 HTTP 接入的 token 失败: {}", found.error());
    return found ? *found : std::nullopt;
}

}  // namespace

std::size_t renew_http_entries(database::Database& db, std::string_view name, std::uint16_t port) {
    const auto files = remembered(db);
    std::vector<std::string> kept;
    std::size_t renewed = 0;
    for (const auto& file : files) {
        auto held = our_entry(file, name);
        if (!held) continue;  // gone with its folder, or the user's own now: forgotten
        // Kept before minting and writing, so a failure in either leaves the file on the list for
        // the next renewal.
        kept.push_back(file);
        const auto old = token_of(db, held->token);
        // With a record, the new token takes over its name and limits; without one it gets the
        // default name and neither list.
        auto minted = old ? mcp_host::create_token(db, old->name, old->scope_workspace_ids, old->ip_allowlist)
                          : mcp_host::create_token(db, kClaudeCodeTokenName, std::nullopt, std::nullopt);
        if (!minted) {
            core::log::warn(kLog, "HTTP 接入 {} 换新 token 失败: {}", file, minted.error());
            continue;
        }
        auto entry = http_entry_json(mcp_host::mcp_url_of(port), minted->token);
        for (const auto& [key, value] : held->entry.items())
            if (!entry.contains(key)) entry[key] = value;  // what the user added to it stays
        if (auto written = put_json_entry(file, "mcpServers", name, std::move(entry)); !written) {
            core::log::warn(kLog, "HTTP 接入 {} 改写失败: {}", file, written.error());
            withdraw_token(db, *minted);
            continue;
        }
        // Deleted by id and after the write: tokens of other files may share the name, and a
        // failed write must leave the old entry its token.
        if (old)
            if (auto deleted = mcp_host::delete_token(db, old->id); !deleted)
                core::log::warn(kLog, "删除 HTTP 接入的旧 token 失败: {}", deleted.error());
        core::log::info(kLog, "MCP 端点在端口 {}：{} 里的 HTTP 接入已换上本次运行的 token（原端口 {}）", port, file, held->port);
        ++renewed;
    }
    // kept is drawn from files, so equal sizes mean nothing was forgotten and the setting needs no
    // write.
    if (kept.size() != files.size()) remember(db, std::move(kept));
    return renewed;
}

std::size_t revoke_http_entry_tokens(database::Database& db, std::string_view name) {
    std::size_t revoked = 0;
    for (const auto& file : remembered(db)) {
        const auto held = our_entry(file, name);
        if (!held) continue;
        const auto token = token_of(db, held->token);
        // Two files that carry the same token count once, as the second finds it already revoked.
        if (!token || token->revoked) continue;
        // Revoked rather than deleted, so the record can still be found at the next renewal and
        // its limits carried over.
        if (auto done = mcp_host::revoke_token(db, token->id); !done) {
            core::log::warn(kLog, "撤销 HTTP 接入 {} 的 token 失败: {}", file, done.error());
            continue;
        }
        ++revoked;
    }
    return revoked;
}

}  // namespace tarnlex::integration
