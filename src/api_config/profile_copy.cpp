/*
 * Lists which API-key profiles can be copied between workspaces and makes the copies. Listing
 * compares the two workspaces by profile name and rates the base URL of each candidate by the
 * scope of its host. Copying looks the sources up again by id, so it does not depend on an earlier
 * listing. Items are handled one at a time with no transaction around them: copies already
 * inserted stay when a later item fails.
 */
#include "api_config/profile_copy.h"

#include <set>

#include "api_config/api_profile.h"
#include "api_config/api_profile_fields.h"
#include "api_config/profile_store.h"
#include "core/record_copy.h"
#include "core/record_type_of.h"
#include "core/text.h"
#include "http/host_scope.h"

namespace tarnlex::api_config {
namespace {

constexpr std::string_view kLoopbackReason =
    "这是本机环回地址，复制到远程主机后会指向那台服务器自己，几乎肯定连不通。导入后请把它改成远端能访问的地址。";
constexpr std::string_view kListenAllReason = "0.0.0.0 是监听地址不是访问地址，复制过去无法作为客户端端点使用。";
constexpr std::string_view kLanReason = "这是内网地址，只有当远程主机与它在同一个局域网时才通。";

std::string host_of(const std::string& url) {
    std::string authority = url;
    if (auto scheme = authority.find("://"); scheme != std::string::npos) authority = authority.substr(scheme + 3);
    if (auto slash = authority.find('/'); slash != std::string::npos) authority.resize(slash);
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    std::string host;
    // A bracketed IPv6 address has colons of its own, so the closing bracket ends it, not the last
    // colon: "[::1]:8080" gives "::1".
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        host = close == std::string::npos ? authority.substr(1) : authority.substr(1, close - 1);
    } else {
        auto colon = authority.rfind(':');
        host = colon == std::string::npos ? authority : authority.substr(0, colon);
    }
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
    return core::ascii_lower(host);
}

}  // namespace

constexpr auto fields_of(const CopyCandidate*) {
    using C = CopyCandidate;
    // The quoted names are the JSON keys and may differ from the members, as baseUrl does from
    // base_url.
    return std::tuple{core::field("id", &C::id),          core::field("name", &C::name),
                      core::field("provider", &C::provider), core::field("baseUrl", &C::base_url),
                      core::field("model", &C::model),    core::field("urlRisk", &C::url_risk),
                      core::field("riskReason", &C::risk_reason)};
}
constexpr auto fields_of(const CopyResult*) {
    return std::tuple{core::field("created", &CopyResult::created), core::field("errors", &CopyResult::errors)};
}
core::RecordType record_type(const CopyCandidate*) { return core::record_type_of<CopyCandidate>("CopyCandidate"); }
core::RecordType record_type(const CopyResult*) { return core::record_type_of<CopyResult>("CopyResult"); }
nlohmann::ordered_json to_json(const CopyCandidate& c) { return core::record_json(c); }
nlohmann::ordered_json to_json(const CopyResult& r) { return core::record_json(r); }

UrlRisk url_risk(std::string_view base_url) {
    const std::string url = core::trim(base_url);
    if (url.empty()) return {"none", ""};
    // Loopback and the listen-all address share the risk "local-only" and differ in the reason
    // shown. With no default label, a compiler can warn when HostScope gains a value.
    switch (http::host_scope(host_of(url))) {
        case http::HostScope::Loopback: return {"local-only", std::string(kLoopbackReason)};
        case http::HostScope::Unspecified: return {"local-only", std::string(kListenAllReason)};
        case http::HostScope::Private: return {"lan-only", std::string(kLanReason)};
        case http::HostScope::Public: break;
    }
    return {"none", ""};
}

Result<std::vector<CopyCandidate>> list_workspace_copy_candidates(database::Database& db, std::string_view source_workspace,
                                                                  std::string_view target_workspace, std::string_view tool_id) {
    // Names, not ids, tell what the target already has, because a copy gets a new id. The match is
    // exact, and the set is not extended in the loop, so two source profiles with the same name
    // are both offered.
    std::set<std::string> taken;
    const auto in_target = TRY(list_profiles_for_tool(db, target_workspace, tool_id));
    for (const auto& p : in_target) taken.insert(p.name);
    std::vector<CopyCandidate> out;
    const auto in_source = TRY(list_profiles_for_tool(db, source_workspace, tool_id));
    for (const auto& p : in_source) {
        if (p.auth_type == kAuthOAuth || taken.contains(p.name)) continue;
        auto risk = url_risk(p.base_url);
        out.push_back({p.id, p.name, p.provider, p.base_url, p.model, risk.risk, risk.reason});
    }
    return out;
}

CopyResult copy_profiles_to_workspace(database::Database& db, const std::vector<CopyItem>& items, std::string_view target_workspace) {
    CopyResult result;
    for (const auto& item : items) {
        // Two layers to check: an error means the lookup failed, while an empty optional means the
        // profile is gone.
        auto source = get_profile(db, item.source_profile_id);
        if (!source) {
            result.errors.push_back(item.source_profile_id + "：" + source.error().display());
            continue;
        }
        if (!*source) {
            result.errors.push_back("源档案 " + item.source_profile_id + " 已不存在");
            continue;
        }
        const ApiProfile& src = **source;
        // Checked again here because the ids come from the caller and need not stem from the
        // candidate list.
        if (src.auth_type == kAuthOAuth) {
            result.errors.push_back(src.name + "：登录态档案无法跨机器搬运");
            continue;
        }
        // A copy is a new key profile of the target: the source's id, login and activation stay behind.
        auto copy = core::copy_record<NewProfile>(src);
        // An override that is present but empty still replaces the source's name.
        if (item.name_override) copy.name = *item.name_override;
        if (item.base_url_override) copy.base_url = core::trim_trailing_slashes(core::trim(*item.base_url_override));
        copy.auth_type = std::string(kAuthApiKey);
        // A source that is not a login can still hold a payload: update_profile_full may change
        // auth_type and leave oauth_payload untouched.
        copy.oauth_payload.reset();
        copy.workspace_id = std::string(target_workspace);
        auto id = new_profile_id();
        // The comma expression sets the id before insert_profile reads the copy. A failed id
        // becomes the same kind of result as a failed insert, so one branch below reports both.
        auto inserted = id ? (copy.id = *id, insert_profile(db, copy)) : Result<void>(std::unexpected(id.error()));
        if (inserted) result.created.push_back(copy.id);
        else result.errors.push_back(copy.name + "：" + inserted.error().display());
    }
    return result;
}

}  // namespace tarnlex::api_config
