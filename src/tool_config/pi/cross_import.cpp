/*
 * Copies key profiles of other tools into new Pi profile rows. cross_import_candidates offers a
 * workspace's profiles with a suggested Pi provider, and import_cross_profiles takes the caller's
 * picks, one import_one call each. The two share no state: the import reads the source profile
 * again by id and repeats the login check, so a login is refused even if the list has gone stale.
 */
#include "tool_config/pi/cross_import.h"

#include <algorithm>
#include <fmt/format.h>

#include "api_config/profile_store.h"
#include "core/agent_tools.h"
#include "core/error.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "tool_config/pi/models_file.h"
#include "tool_config/profiles.h"

namespace tarnlex::tool_config::pi {
namespace {

using nlohmann::ordered_json;

// The Pi provider a profile of another tool feeds, none for a tool Pi cannot take keys from.
std::optional<std::string> target_provider(const api_config::ApiProfile& p) {
    // Only "openai_compat" leaves Anthropic here; any other provider of this tool maps to
    // "anthropic". OpenCode below works the other way round: two named providers map to
    // "anthropic" and the rest to "openai-compat".
    if (p.tool_id == api_config::kClaudeCode) return p.provider == "openai_compat" ? "openai-compat" : "anthropic";
    if (p.tool_id == core::kCodex || p.tool_id == kGrok) return "openai-compat";
    if (p.tool_id == kGemini) return "google";
    if (p.tool_id == kKimiCode) return "kimi-coding";
    if (p.tool_id == kOpenCode)
        return p.provider == "anthropic" || p.provider == "_claude_reuse" ? "anthropic" : "openai-compat";
    return std::nullopt;
}

std::string tool_label(std::string_view tool_id) {
    // An id missing from the tool table serves as its own label.
    if (const auto* tool = core::find_agent_tool(tool_id)) return std::string(tool->display_name);
    return std::string(tool_id);
}

// For "kimi-coding" every trailing "/v1" is cut, 3 characters at a time: "host/v1/v1" becomes
// "host", while "host/v1beta" stays whole. Other targets keep the cleaned URL with its version.
std::string import_base_url(std::string_view base_url, std::string_view target) {
    auto base = clean_base_url(base_url);
    if (target != "kimi-coding") return base;
    // Kimi's Pi provider adds the version itself.
    while (base.ends_with("/v1")) base.resize(base.size() - 3);
    return base;
}

Fallible<std::string> import_one(database::Database& db, const CrossImportItem& item, std::string_view workspace_id) {
    // The source is looked up by id among the profiles of all workspaces; the new row goes into
    // the workspace passed in.
    const auto all = TRY_MSG(api_config::list_all_profiles(db));
    const auto source = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.id == item.source_profile_id; });
    if (source == all.end()) return std::unexpected(core::say("tool_config.source_missing", "未找到源档案 {id}", {item.source_profile_id}));
    if (source->auth_type == api_config::kAuthOAuth) return std::unexpected(core::say("tool_config.login_not_portable", "登录态档案无法跨工具搬运"));
    api_config::NewProfile row;
    row.id = TRY_MSG(api_config::new_profile_id());
    // Without a given name, a profile "Work" from a tool labelled "X" becomes "Work（来自 X）".
    row.name = item.name ? *item.name : fmt::format("{}（来自 {}）", source->name, tool_label(source->tool_id));
    row.provider = item.target_provider;
    row.api_key = source->api_key;
    row.base_url = import_base_url(source->base_url, item.target_provider);
    row.tool_id = kPi;
    row.model = source->model;
    row.workspace_id = std::string(workspace_id);
    TRY_MSG(api_config::insert_profile(db, row));
    return row.id;
}

}  // namespace

nlohmann::ordered_json to_json(const CrossImportCandidate& candidate) { return core::record_json(candidate); }
core::RecordType record_type(const CrossImportCandidate*) {
    return core::record_type_of<CrossImportCandidate>("PiCrossImportCandidate");
}
nlohmann::ordered_json to_json(const CrossImportResult& result) { return core::record_json(result); }
core::RecordType record_type(const CrossImportResult*) { return core::record_type_of<CrossImportResult>("PiCrossImportResult"); }

Fallible<std::vector<CrossImportCandidate>> cross_import_candidates(database::Database& db, std::string_view workspace_id) {
    std::vector<CrossImportCandidate> out;
    for (const auto& p : TRY_MSG(api_config::list_all_profiles(db))) {
        if (p.tool_id == kPi || p.workspace_id != workspace_id) continue;
        std::optional<std::string> target, blocked;
        // Each branch sets exactly one of target and blocked. The order picks the reason shown: a
        // login with a blank address is reported as a login, and a blank address comes before an
        // unsupported tool.
        if (p.auth_type == api_config::kAuthOAuth) blocked = "登录态档案无法跨工具搬运，请在 Pi 里重新登录该服务";
        else if (core::trim(p.base_url).empty()) blocked = "该档案没有接口地址，无法判断它连的是哪里";
        else if (auto provider = target_provider(p)) target = *provider;
        else blocked = fmt::format("暂不支持从 {} 导入", p.tool_id);
        out.push_back({p.id, p.tool_id, p.name, p.provider, p.base_url, p.model, std::move(target), std::move(blocked)});
    }
    return out;
}

CrossImportResult import_cross_profiles(database::Database& db, const std::vector<CrossImportItem>& items,
                                        std::string_view workspace_id) {
    CrossImportResult result;
    for (const auto& item : items) {
        // With three items and the second failing, created holds two ids and errors one line, so
        // positions in created do not match positions in items.
        if (auto id = import_one(db, item, workspace_id)) result.created.push_back(*id);
        else result.errors.push_back(fmt::format("{}：{}", item.display_name, id.error()));
    }
    return result;
}

}  // namespace tarnlex::tool_config::pi
