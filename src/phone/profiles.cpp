/*
 * Handlers here validate a phone's request, read the database and provider registry, and build a
 * JSON reply, leaving audit rows along the way. Profile data goes out through one mapping
 * function, which is where the key is masked. The switch handler is the one that changes a tool:
 * it loads the chosen profile, refuses those that do not fit, writes the tool's own files and only
 * then records the choice as active. That order matters, because a failed file write must not
 * leave the new choice marked.
 */
#include "phone/profiles.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "api_config/claude_apply.h"
#include "api_config/profile_store.h"
#include "api_config/proxy_services.h"
#include "codex_config/applies.h"
#include "core/agent_tools.h"
#include "core/json_utils.h"
#include "core/text.h"
#include "database/snippets.h"
#include "phone/audit.h"
#include "providers/registry.h"
#include "providers/sqlite_tool_store.h"
#include "tool_config/gemini_cli/settings.h"
#include "tool_config/opencode/auth_file.h"
#include "tool_config/opencode/launch.h"
#include "tool_config/profiles.h"

namespace tarnlex::phone {
namespace {

constexpr std::string_view kInvalidTool = "tool 必须是 claude-code / codex / gemini / opencode";
constexpr std::array<std::string_view, 6> kListedTools = {core::kClaudeCode, core::kCodex,  core::kGrok,
                                                             core::kKimiCode,   core::kGemini, core::kOpenCode};
// Narrower than the list above: Grok and Kimi Code profiles can be listed but not switched.
// apply_choice has no branch for those two, so adding a tool here needs a branch there as well, or
// it would be handled as OpenCode.
constexpr std::array<std::string_view, 4> kSwitchedTools = {core::kClaudeCode, core::kCodex, core::kGemini,
                                                               core::kOpenCode};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view tool) {
    return std::find(list.begin(), list.end(), tool) != list.end();
}

// Whatever is named here reaches the phone, so the key goes in through mask_key and a new field
// has to be fit for display.
nlohmann::ordered_json mobile_profile(const api_config::ApiProfile& p) {
    return {{"id", p.id},       {"name", p.name},           {"provider", p.provider},   {"apiKeyMasked", mask_key(p.api_key)},
            {"baseUrl", p.base_url}, {"model", p.model}, {"isActive", p.is_active}, {"authType", p.auth_type}};
}

// Makes the choice take effect in the tool's own files; the message of a refusal or failure.
Fallible<void> apply_choice(const std::string& tool, const std::optional<api_config::ApiProfile>& profile) {
    // Claude Code is the one tool that accepts no profile: a null pointer stands for the default.
    // The other branches refuse that case before they dereference the profile.
    if (tool == core::kClaudeCode)
        return core::as_message(
            api_config::apply_profile_to_claude_settings(profile ? &*profile : nullptr, *api_config::proxy_services().chat_proxy));
    if (tool == core::kCodex) {
        if (!profile) return std::unexpected(std::string("Codex 切回默认请在桌面端操作"));
        return codex_config::apply_api_profile_to_config({profile->base_url, profile->api_key, profile->model, profile->provider});
    }
    if (tool == core::kGemini) {
        if (!profile) return std::unexpected(std::string("Gemini 切回默认请在桌面端操作"));
        return tool_config::gemini_cli::apply_api_profile({profile->api_key, profile->model});
    }
    // No name is tested here. The value is OpenCode only because the caller has already checked it
    // against kSwitchedTools.
    if (!profile) return std::unexpected(std::string("OpenCode 切回默认请在桌面端操作"));
    return tool_config::opencode::write_auth_entry({profile->provider, profile->api_key, profile->base_url, profile->model});
}

}  // namespace

std::string mask_key(std::string_view key) {
    // Trimming comes first, so blanks around a key neither add to its length nor take up places
    // among the last four characters shown.
    const std::string trimmed = core::trim_unicode(key);
    if (trimmed.empty()) return "";
    // Counted in characters, not bytes: three characters of 3 bytes each are 9 bytes long but
    // count as 3, and so give only the stars.
    const std::size_t chars = core::utf8_length(trimmed);
    // With 7 characters at least three stay hidden: "abcdefg" becomes "***defg". The number of
    // stars is fixed, so it does not tell the key's length.
    if (chars < 7) return "***";
    return "***" + std::string(core::utf8_suffix(trimmed, 4));
}

http::ServerReply list_api_profiles(const PhoneRequest& request) {
    // "tool" is both accepted and required, so the at() below cannot throw once this has
    // succeeded.
    auto query = query_fields(request.http, {"tool"}, {"tool"});
    if (!query) return query.error();
    const std::string tool = query->at("tool");
    auto* db = request.ctx.services.db.get();
    auto audit = [&](const char* status, std::string detail) {
        write_audit(db, {request.ip, "list_api_profiles", tool, status, std::move(detail), std::nullopt});
    };
    if (!one_of(kListedTools, tool)) {
        audit("error", "invalid tool");
        return error_json(400, std::string(kInvalidTool));
    }
    if (!db) return no_database();
    auto profiles = tool_config::opencode::list_local_tool_profiles(*db, tool);
    if (!profiles) {
        audit("error", profiles.error());
        return error_json(500, profiles.error());
    }
    // Stays null when no profile is marked, and the reply then carries a null active_id.
    nlohmann::json active = nullptr;
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    for (const auto& p : *profiles) {
        // The first marked profile in list order wins; the null test keeps a later one from
        // replacing it.
        if (p.is_active && active.is_null()) active = p.id;
        listed.push_back(mobile_profile(p));
    }
    audit("ok", fmt::format("count={}", profiles->size()));
    return record_json(200, nlohmann::ordered_json{{"active_id", active}, {"profiles", std::move(listed)}, {"tool", tool}});
}

http::ServerReply switch_api_profile(const PhoneRequest& request) {
    auto body = json_body(request.http);
    if (!body) return body.error();
    auto tool = string_member(*body, "tool");
    if (!tool) return tool.error();
    auto given_id = optional_string_member(*body, "id");
    if (!given_id) return given_id.error();
    // A missing "id" and a null one both arrive here as empty, which means a return to the tool's
    // default.
    const std::optional<std::string>& id = *given_id;
    auto* db = request.ctx.services.db.get();
    auto audit = [&](const char* status, std::string detail) {
        write_audit(db, {request.ip, "switch_api_profile", *tool, status, std::move(detail), std::nullopt});
    };
    if (!one_of(kSwitchedTools, *tool)) {
        audit("error", "invalid tool");
        return error_json(400, std::string(kInvalidTool));
    }
    if (!db) return no_database();
    std::optional<api_config::ApiProfile> profile;
    if (id) {
        auto found = api_config::get_profile(*db, *id);
        if (!found) return error_json(500, found.error().display());
        // A profile of an SSH workspace belongs to that host's tools: the phone's list never
        // shows one, and applying it here would write it into this computer's files.
        if (!*found || (*found)->workspace_id != api_config::kLocalWorkspace) return error_json(400, "档案不存在");
        profile = std::move(**found);
        // Stops a profile made for one tool from being written into another's files, for example a
        // Gemini key into the Codex configuration.
        if (profile->tool_id != *tool) {
            audit("error", "tool_id mismatch");
            return error_json(400, "档案与 tool 不匹配");
        }
        // Refused before apply_choice runs, so none of the tool's files has been touched when the
        // 403 goes out.
        if (profile->auth_type == "oauth") {
            audit("error", "oauth profile not allowed remotely");
            return sorted_json(403, {{"error", "OAuth 档案的切换需在桌面端进行（涉及凭证文件整段还原）"}, {"code", "OAUTH_REMOTE_FORBIDDEN"}});
        }
    }
    // Files first, mark second: when this step fails the handler returns, and the database still
    // names the earlier choice as active.
    if (auto applied = apply_choice(*tool, profile); !applied) {
        audit("error", applied.error());
        return error_json(500, applied.error());
    }
    if (auto marked = tool_config::activate_local_profile(*db, *tool, id); !marked) {
        audit("error", marked.error());
        return error_json(500, marked.error());
    }
    const std::string name = profile ? profile->name : std::string("(默认)");
    audit("ok", fmt::format("active={}", name));
    // The id is echoed from the request, and is null when the default was chosen.
    return sorted_json(200, {{"active_id", id ? nlohmann::json(*id) : nlohmann::json()}, {"active_name", name}, {"tool", *tool}});
}

http::ServerReply list_providers(const PhoneRequest& request) {
    const auto& s = request.ctx.services;
    // Built even without a database; the uses below are each guarded by a test of s.db.
    providers::SqliteToolStore store(s.db);
    std::map<std::string, std::string> versions;
    // Without a database, or when its rows cannot be read, the map stays empty and the providers
    // are still listed, as not installed.
    if (s.db)
        if (auto rows = store.list_cli_tools())
            for (const auto& row : *rows)
                if (row.version && !row.version->empty()) versions.emplace(row.id, *row.version);
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    if (s.providers) {
        for (const auto& provider : s.providers->ordered_providers()) {
            auto version = versions.find(provider->id());
            // A tool counts as enabled unless a flag was read and says otherwise; a missing flag
            // or a failed read leaves this value.
            bool enabled = true;
            if (s.db)
                if (auto flag = store.tool_enabled_flag(provider->id()); flag && *flag) enabled = **flag;
            // Installed means that a non-empty version was found under the provider's id, so
            // isInstalled and version agree: false goes with null.
            listed.push_back({{"id", provider->id()},
                              {"displayName", provider->display_name()},
                              {"isInstalled", version != versions.end()},
                              {"isEnabled", enabled},
                              {"version", version != versions.end() ? nlohmann::ordered_json(version->second) : nlohmann::ordered_json()},
                              {"defaultModel", provider->default_model()}});
        }
    }
    // Taken before the list is moved into the reply, and used by both the audit row and the reply.
    const auto n = listed.size();
    write_audit(s.db.get(), {request.ip, "list_providers", std::nullopt, "ok", fmt::format("count={}", n), std::nullopt});
    return record_json(200, nlohmann::ordered_json{{"count", n}, {"providers", std::move(listed)}});
}

http::ServerReply list_snippets(const PhoneRequest& request) {
    auto* db = request.ctx.services.db.get();
    if (!db) return no_database();
    auto snippets = database::list_snippets(*db);
    if (!snippets) {
        const std::string text = snippets.error().display();
        write_audit(db, {request.ip, "list_snippets", std::nullopt, "error", text, std::nullopt});
        return error_json(500, text);
    }
    // Most used first. The sort is stable, so equal counts keep the database's order: counts 2, 5,
    // 2 come out as 5, then the two 2s as they stood.
    std::stable_sort(snippets->begin(), snippets->end(), [](const auto& a, const auto& b) { return a.use_count > b.use_count; });
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    // The variables go out as JSON text inside a string field, so the receiver has to parse that
    // field a second time.
    for (const auto& s : *snippets)
        listed.push_back({{"id", s.id},
                          {"title", s.title},
                          {"content", s.content},
                          {"category", s.category},
                          {"isTemplate", s.is_template},
                          {"variables", core::dump_json(nlohmann::json(s.variables))},
                          {"useCount", s.use_count}});
    const auto n = listed.size();
    write_audit(db, {request.ip, "list_snippets", std::nullopt, "ok", fmt::format("count={}", n), std::nullopt});
    return record_json(200, nlohmann::ordered_json{{"count", n}, {"snippets", std::move(listed)}});
}

}  // namespace tarnlex::phone
