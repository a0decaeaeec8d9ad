/*
 * Turns local data into a text that can be pasted elsewhere, and such a text back into an import.
 * Building collects an export and wraps it either as one profile or as a bundle. Reading tells
 * three forms apart by the "kind" key and brings them all to SyncExportData, so the import has one
 * path whatever was pasted. Before apply_import runs, the payload is cut down to API profiles and
 * snippets. Failures that this code words itself are Custom errors.
 */
#include "sync/share.h"

#include <chrono>
#include <fmt/format.h>

#include "core/say.h"
#include "core/text.h"
#include "core/uuid.h"
#include "database/json_fields.h"
#include "sync/transfer.h"

namespace tarnlex::sync {

namespace {

namespace jf = database::json_fields;

// Custom is also how parse_share_envelope recognises a version refusal, which it passes on with
// its text unchanged.
AppError share_error(std::string text) { return AppError::custom(std::move(text)); }

// UTC now in RFC 3339 with "+00:00"; the fraction has 3, 6 or 9 digits, the fewest that are
// exact, and is left out when zero.
std::string utc_now_rfc3339() {
    const auto now = std::chrono::system_clock::now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
    // Splitting 1'500'000'000 ns gives 1 s and a fraction of 500'000'000, written as ".500". A
    // fraction of 250'000 is no whole number of milliseconds but is one of microseconds, so it
    // becomes ".000250".
    const long frac = static_cast<long>(ns % 1'000'000'000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (frac != 0) {
        if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
        else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
        else out += fmt::format(".{:09}", frac);
    }
    return out + "+00:00";
}

// Each flag of the scope has to be named here. One left out would let a scope that also asks for
// that part take the one-profile form, which has no room for it.
bool only_profiles(const SyncScope& s) {
    return s.api_profiles && !s.settings && !s.snippets && !s.sessions && !s.project_memories && !s.claude_config &&
           !s.claude_settings && !s.claude_credentials;
}

Result<std::string> write_text(const nlohmann::ordered_json& value) {
    try {
        return pretty(value);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(share_error(core::say("sessions.export_unserialised", "序列化失败: {reason}", {e.what()})));
    }
}

// Dresses a single shared profile as a full export so that it can go through the ordinary import.
// Only the api_profiles part is set; the others stay absent and are skipped.
Result<SyncExportData> single_profile_export(const api_config::AiProfileData& d) {
    const std::string now = utc_now_rfc3339();
    SyncExportData out;
    out.manifest.version = 1;
    out.manifest.app_version = "external";
    out.manifest.device_name = "ai.profile";
    out.manifest.exported_at = now;
    out.manifest.scope.api_profiles = true;
    api_config::ApiProfile p;
    // A fresh id means the upsert by id meets no stored row, so pasting the same text twice adds
    // two profiles rather than replacing one.
    p.id = TRY(core::new_uuid_v4());
    p.name = d.name;
    p.provider = d.provider;
    p.base_url = d.base_url;
    p.api_key = d.api_key;
    p.model = d.model;
    // The profile arrives inactive, so the import does not mark it as the one in use.
    p.is_active = false;
    p.tool_id = d.hints && d.hints->tool_id ? *d.hints->tool_id : "";
    p.use_proxy = d.hints && d.hints->use_proxy ? *d.hints->use_proxy : false;
    p.key_auth_type = api_config::kAuthAuto;
    p.auth_type = api_config::kAuthApiKey;
    // An empty workspace is settled later by seal_import: the target workspace if one was given,
    // otherwise kLocalWorkspace.
    p.workspace_id = "";
    p.created_at = now;
    p.updated_at = now;
    out.data.api_profiles = std::vector{std::move(p)};
    return out;
}

}  // namespace

Result<void> check_share_version(std::uint64_t v) {
    if (v == 1) return {};
    return std::unexpected(share_error(core::say("sync.share_version", "不支持的协议版本 v{version}，本应用支持 v1", {std::to_string(v)})));
}

Result<std::string> build_share_envelope(database::Database& db, const SyncScope& scope,
                                         const std::optional<api_config::ApiProfileFilter>& filter,
                                         std::string_view app_version) {
    auto collected = TRY(collect_export_data(db, scope, filter, app_version));
    // The filter must name exactly one id. Two ids, or one id with snippets also in scope, give a
    // bundle.
    if (only_profiles(scope) && filter && filter->ids && filter->ids->size() == 1) {
        const auto& profiles = collected.data.api_profiles;
        // The list can be empty although an id was named: collect_export_data drops OAuth logins
        // and profiles that the filter's tool_ids exclude.
        if (!profiles || profiles->empty()) return std::unexpected(share_error(core::say("sync.nothing_to_share", "未找到要分享的档案")));
        const auto& p = profiles->front();
        api_config::AiProfileEnvelope envelope;
        envelope.data = {p.name, p.provider, p.base_url, p.api_key, p.model, api_config::AiProfileHints{p.tool_id, p.use_proxy}};
        return write_text(api_config::to_json(envelope));
    }
    return write_text(core::record_json(api_config::ProfileBundle<SyncManifest, SyncDataPayload>{
        .manifest = std::move(collected.manifest), .data = std::move(collected.data)}));
}

Result<ParsedShare> parse_share_envelope(std::string_view text) {
    const std::string trimmed = core::trim_unicode(text);
    if (trimmed.empty()) return std::unexpected(share_error(core::say("sync.share_empty", "内容为空")));
    // This first parse serves to find the kind and to read a plain file. The two envelope forms
    // are parsed again from the trimmed text by their own readers.
    auto value = jf::parse_strict(trimmed);
    if (!value) return std::unexpected(share_error(core::say("sync.share_not_json", "不是有效的 JSON: {reason}", {value.error().detail()})));
    if (value->is_object()) {
        auto kind = value->find("kind");
        if (kind != value->end() && kind->is_string() && *kind == "ai.profile") {
            auto envelope = api_config::parse_ai_profile_envelope(trimmed);
            if (!envelope)
                return std::unexpected(share_error(core::say("sync.share_envelope_unparsed", "解析 ai.profile envelope 失败: {reason}", {envelope.error().detail()})));
            TRY(check_share_version(envelope->v));
            return ParsedShare{TRY(single_profile_export(envelope->data)), true};
        }
        if (kind != value->end() && kind->is_string() && *kind == "ai.profile.bundle") {
            // The lambda gives TRY a scope to return from, so that the errors of all steps meet
            // below and can be told apart by kind.
            auto bundle = [&]() -> Result<SyncExportData> {
                const auto envelope = TRY(api_config::parse_ai_profile_bundle_envelope(trimmed));
                TRY(check_share_version(envelope.v));
                return SyncExportData{TRY(sync_manifest_from_json(envelope.manifest)),
                                      TRY(sync_payload_from_json(envelope.data))};
            }();
            // A Custom error, such as the one for an unsupported version, already has its final
            // wording. Wrapping it as a parse failure would hide the real reason.
            if (!bundle && bundle.error().kind() == AppError::Kind::Custom) return std::unexpected(bundle.error());
            if (!bundle)
                return std::unexpected(share_error(core::say("sync.share_bundle_unparsed", "解析 ai.profile.bundle 失败: {reason}", {bundle.error().detail()})));
            return ParsedShare{std::move(*bundle), false};
        }
    }
    // Reached by arrays and by objects whose kind is missing, not a string or some other word. The
    // export reader then decides whether they are a plain sync file.
    auto plain = export_data_from_json(*value);
    if (!plain) return std::unexpected(share_error(core::say("sync.share_unknown", "无法识别的 JSON 格式: {reason}", {plain.error().detail()})));
    return ParsedShare{std::move(*plain), false};
}

Result<SyncImportResult> import_share_text(database::Database& db, std::string_view text, ImportMode mode,
                                           const std::optional<std::string>& target_workspace) {
    auto parsed = TRY(parse_share_envelope(text));
    // Starts from an empty payload and moves over just the two permitted parts, so a part added to
    // SyncDataPayload later stays out until it is listed here.
    SyncExportData taken;
    taken.manifest = std::move(parsed.data.manifest);
    taken.data.api_profiles = std::move(parsed.data.data.api_profiles);
    taken.data.snippets = std::move(parsed.data.data.snippets);
    SyncScope shared_scope;
    shared_scope.api_profiles = shared_scope.snippets = true;
    // Both wanted parts are already chosen; what this call still does is drop OAuth profiles, as
    // shared_scope leaves claude_credentials off.
    limit_to_scope(taken.data, shared_scope);
    // An overwrite with a single profile would delete the other non-OAuth profiles of its
    // workspace, hence the forced merge.
    return apply_import(db, taken, parsed.single_profile ? ImportMode::Merge : mode, target_workspace);
}

}  // namespace tarnlex::sync
