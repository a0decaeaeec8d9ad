/*
 * Writes the JSON context that the status-line script reads, and reads back the model state that
 * the script records for a session. Going out, write_context_file collects the active profile and
 * three settings, build_context turns them into a document without touching disk or database, and
 * the file is replaced atomically. Coming in, get_claude_runtime_model checks the session id, the
 * shape of the record, its owner and its age. A record that fails a check is answered with none;
 * an error is kept for a configuration folder that cannot be determined.
 */
#include "statusline/context_file.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <system_error>

#include "api_config/profile_store.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "database/database.h"
#include "database/settings.h"
#include "statusline/limits.h"
#include "workspace/remote_path.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;

namespace tarnlex::statusline {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// Providers whose name is the vendor id the script knows.
constexpr std::array<std::string_view, 10> kVendorProviders = {"openrouter", "siliconflow", "dashscope", "qianwenai",
                                                               "deepseek",   "zhipu",       "moonshot",  "kimicode",
                                                               "minimax",    "xiaomi"};

// A failed read and an absent setting both come out as none, so a database error leads to the
// defaults and does not stop the context from being written.
std::optional<std::string> setting_or_none(database::Database& db, std::string_view key) {
    auto value = database::get_setting(db, db.read(), key);
    return value ? *value : std::nullopt;
}

// The document the status-line script reads; its keys in the order it has always been written.
struct ContextDocument {
    int v = 1;
    std::optional<std::string> vendor;
    std::string base_url;
    std::optional<std::string> profile_id;
    std::optional<std::string> profile_name;
    std::optional<std::string> quota_key;
    bool quota_enabled = true;
    // Starts as an empty object so that the script finds an object here when no display setting is
    // stored or its text cannot be parsed.
    ordered display = ordered::object();
    std::int64_t written_at = 0;
};
// Pairs the keys with the members, as the script's camelCase names differ from them. The order of
// the entries is the order of the keys.
constexpr auto fields_of(const ContextDocument*) {
    using D = ContextDocument;
    using core::field;
    return std::tuple{field("v", &D::v),
                      field("vendor", &D::vendor),
                      field("baseUrl", &D::base_url),
                      field("profileId", &D::profile_id),
                      field("profileName", &D::profile_name),
                      field("quotaKey", &D::quota_key),
                      field("quotaEnabled", &D::quota_enabled),
                      field("display", &D::display),
                      field("writtenAt", &D::written_at)};
}

// The id becomes a file name, so separators and dots must not get through: "a1-b_2" passes, "../x"
// does not. The ranges are spelled out so that the locale has no say in what counts as a letter.
bool safe_session_id(const std::string& id) {
    if (id.empty() || id.size() > limits::kSessionIdMaxLength) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// A missing key and a value of another type both give an empty string, which leaves callers one
// case to test.
std::string string_member(const json& doc, const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Zero stands for missing, mistyped or out of kind. For an unsigned T, 1200 is taken while -5 and
// 1.5 give 0; a signed T takes both signs but still no fractions, where a plain conversion would
// cut 1.5 to 1.
template <class T>
T number_member(const json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number()) return T{};
    if constexpr (std::is_unsigned_v<T>) {
        if (!it->is_number_unsigned()) return T{};
    } else {
        if (!it->is_number_integer()) return T{};
    }
    return it->get<T>();
}

}  // namespace

bool is_remote_workspace(const std::optional<std::string>& workspace_id) {
    return workspace_id && workspace::remote_host_id(*workspace_id).has_value();
}

// The order of the tests matters. An OAuth login is settled first and drops the base URL, whatever
// provider the profile names; "official" has the same vendor but keeps its URL. A listed name such
// as "deepseek" is its own vendor, and an unlisted one leaves the vendor empty with the URL still
// passed on.
ContextVendor context_vendor(const std::optional<api_config::ApiProfile>& active) {
    if (!active) return {};
    if (active->auth_type == api_config::kAuthOAuth) return {"anthropic", ""};
    if (active->provider == "official") return {"anthropic", active->base_url};
    if (std::find(kVendorProviders.begin(), kVendorProviders.end(), active->provider) != kVendorProviders.end())
        return {active->provider, active->base_url};
    return {std::nullopt, active->base_url};
}

ordered build_context(const std::optional<api_config::ApiProfile>& active, const std::optional<std::string>& quota_key,
                      const std::optional<std::string>& quota_enabled, const std::optional<std::string>& display,
                      std::int64_t written_at_ms) {
    auto vendor = context_vendor(active);
    const bool openrouter = active && active->provider == "openrouter";
    ContextDocument doc;
    doc.vendor = vendor.vendor;
    doc.base_url = vendor.base_url;
    if (active) doc.profile_id = active->id, doc.profile_name = active->name;
    // The key goes into the file only for an OpenRouter profile, so switching to another provider
    // also takes it out at the next write. A key of nothing but white space counts as none.
    if (openrouter && quota_key && !core::trim(*quota_key).empty()) doc.quota_key = *quota_key;
    // Only the exact text "false" turns the quota off; an absent setting or another text leaves it
    // on.
    doc.quota_enabled = !(quota_enabled && *quota_enabled == "false");
    if (display) {
        // The setting is stored as JSON text. The ordered parse keeps the keys as stored, and
        // broken text is dropped without failing the whole document.
        auto parsed = core::parse_ordered_json(*display);
        if (!parsed.is_discarded()) doc.display = std::move(parsed);
    }
    doc.written_at = written_at_ms;
    return core::record_json(doc);
}

Fallible<void> write_context_file(database::Database& db) {
    auto dir = TRY(workspace::claude_config_dir());
    std::optional<api_config::ApiProfile> active;
    // When no profile is found the file is still written, with no vendor, so that the script does
    // not go on showing the previous profile.
    if (auto found = api_config::get_active_claude_profile(db)) active = std::move(*found);
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    auto doc = build_context(active, setting_or_none(db, kOpenRouterQuotaKeySetting),
                             setting_or_none(db, kQuotaEnabledSetting), setting_or_none(db, kDisplaySetting), now.count());
    std::string text;
    // Serialising can throw, for instance in nlohmann's dump on text that is not valid UTF-8; the
    // exception is turned into the message callers expect.
    try {
        text = core::dump_json(doc, 2);
    } catch (const json::exception& e) {
        return std::unexpected(core::say("providers.statusline_context_unserialised", "序列化状态栏上下文失败: {reason}", {e.what()}));
    }
    // Claude Code's folder is its own to create.
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return std::unexpected(core::say("providers.statusline_context_unwritten", "写入状态栏上下文失败: {reason}",
                                         {std::make_error_code(std::errc::no_such_file_or_directory).message()}));
    // The file may carry the OpenRouter quota key: owner-only, also over an older, wider file.
    if (auto written = core::write_text_atomic(dir / ".statusline-context.json", text, core::NewFileMode::OwnerOnly);
        !written)
        return std::unexpected(core::say("providers.statusline_context_unwritten", "写入状态栏上下文失败: {reason}", {written.error()}));
    return {};
}

ordered to_json(const RuntimeModelState& s) { return core::record_json(s); }
core::RecordType record_type(const RuntimeModelState*) { return core::record_type_of<RuntimeModelState>("RuntimeModelState"); }

Fallible<std::optional<RuntimeModelState>> get_claude_runtime_model(const std::string& session_id,
                                                                    const std::optional<std::string>& workspace_id,
                                                                    std::int64_t now_ms) {
    if (is_remote_workspace(workspace_id)) return std::nullopt;
    // Has to come before the path is built from the id.
    if (!safe_session_id(session_id)) return std::nullopt;
    auto dir = TRY(workspace::claude_config_dir());
    auto text = core::read_file(dir / ".model-state" / (session_id + ".json"));
    if (!text) return std::nullopt;
    auto doc = core::parse_json(*text);
    if (!doc.is_object()) return std::nullopt;
    RuntimeModelState state;
    // Taken from the request; the id inside the file is used only for the comparison below.
    state.session_id = session_id;
    state.model_id = string_member(doc, "modelId");
    state.display_name = string_member(doc, "displayName");
    state.effort = string_member(doc, "effort");
    state.context_window_size = number_member<std::uint64_t>(doc, "contextWindowSize");
    state.context_used_tokens = number_member<std::uint64_t>(doc, "contextUsedTokens");
    state.ts = number_member<std::int64_t>(doc, "ts");
    // The model id is the one text that must be there. The other texts may be empty and the token
    // counts zero.
    if (state.model_id.empty()) return std::nullopt;
    auto recorded = string_member(doc, "sessionId");
    // A record without a session id is accepted; only one that names a different session is
    // refused.
    if (!recorded.empty() && recorded != session_id) return std::nullopt;
    // A missing or mistyped time was read as 0 and ends here. Ruling out values below 1 first also
    // keeps the subtraction from overflowing on a hugely negative time. A record exactly at the
    // age limit still passes.
    if (state.ts <= 0 || now_ms - state.ts > limits::kRuntimeModelMaxAgeMs) return std::nullopt;
    return state;
}

}  // namespace tarnlex::statusline
