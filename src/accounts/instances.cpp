/*
 * Finds the other instances on this machine, works out where each keeps its data, and reads their
 * profiles and tool logins without changing them. An instance is a number, or none for the default
 * one, plus a flag for the development family; resolve_instance_paths turns that pair into
 * folders, and the listing and reading work from those. Small JSON readers for the login files
 * answer "nothing" for missing or oddly shaped data, while failures to open or query a database
 * are returned as errors.
 */
#include "accounts/instances.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_json.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "database/sqlite.h"
#include "secrets/local_crypto.h"

namespace fs = std::filesystem;

namespace tarnlex::accounts::instance {
namespace {

constexpr std::string_view kInstancePrefix = "instance-";
constexpr std::string_view kFromOpen = "（来自";
constexpr std::string_view kFromClose = "）";

// The error_code form does not throw, so a path that cannot be examined counts as absent and one
// bad folder does not end the listing.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Digits only: "", "-5" and "2a" are refused, and so is 4294967296, which no longer fits. Leading
// zeros are accepted, so "007" gives 7.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "默认实例" or "实例 <digits>", after an optional "[生产] " or "[开发] ".
bool is_instance_label(std::string_view label) {
    // At most one prefix is removed, so a label with two of them is not recognised.
    for (std::string_view prefix : {"[生产] ", "[开发] "})
        if (label.starts_with(prefix)) {
            label.remove_prefix(prefix.size());
            break;
        }
    if (label == "默认实例") return true;
    constexpr std::string_view numbered = "实例 ";
    if (!label.starts_with(numbered)) return false;
    label.remove_prefix(numbered.size());
    // The number is checked for digits only, not for its range, because it is just being
    // recognised as text and not used.
    return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives null for a missing key and also when the value is not an object, so lookups can be chained
// without type checks. The pointer leads into the given document, which must outlive it; callers
// therefore keep the parsed document in a local variable.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool non_empty_string(const nlohmann::json* value) {
    return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

std::string text_or(const std::optional<std::string>& value, std::string_view fallback) {
    return value ? *value : std::string(fallback);
}

// One row, lenient where older versions left NULLs.
Result<SourceProfile> read_row(const database::sql::Statement& st) {
    // The column numbers below follow the SELECT in query_profiles. A column added in the middle
    // there shifts every later number here.
    auto text = [&](int column) -> Result<std::string> { return TRY(st.get_optional_text(column)).value_or(""); };
    auto flag = [&](int column) -> Result<bool> {
        if (st.column_type(column) == database::sql::ColumnType::Null) return false;
        return TRY(st.get_i64(column)) != 0;
    };
    SourceProfile p;
    p.id = TRY(text(0));
    p.name = TRY(text(1));
    p.provider = TRY(text(2));
    p.api_key = TRY(text(3));
    p.base_url = TRY(text(4));
    p.is_active = TRY(flag(5));
    p.tool_id = TRY(text(6));
    p.model = TRY(text(7));
    p.use_proxy = TRY(flag(8));
    // Only NULL brings these two defaults; an empty string is kept as it is. The workspace
    // differs: both NULL and "" become "local".
    p.key_auth_type = text_or(TRY(st.get_optional_text(9)), "auto");
    p.auth_type = text_or(TRY(st.get_optional_text(10)), "api_key");
    p.oauth_payload = TRY(st.get_optional_text(11));
    p.workspace_id = TRY(text(12));
    if (p.workspace_id.empty()) p.workspace_id = "local";
    p.created_at = TRY(text(13));
    p.updated_at = TRY(text(14));
    return p;
}

// Adapts the query to the source's schema, since two of the columns may be missing there. A
// missing one is replaced by a constant under the same name, which keeps the column positions
// read_row relies on.
Result<std::vector<SourceProfile>> query_profiles(database::sql::Connection& conn) {
    bool has_key_auth_type = false, has_workspace = false;
    auto info = TRY(conn.prepare("PRAGMA table_info(api_profiles)"));
    while (TRY(info.step())) {
        // Column 1 of table_info is the name of the table's column.
        const std::string name = TRY(info.get_text(1));
        has_key_auth_type = has_key_auth_type || name == "key_auth_type";
        has_workspace = has_workspace || name == "workspace_id";
    }
    const std::string sql = fmt::format(
        "SELECT id, name, provider, api_key, base_url, is_active, tool_id, model, use_proxy, {}, auth_type, "
        "oauth_payload, {}, created_at, updated_at FROM api_profiles ORDER BY created_at ASC",
        has_key_auth_type ? "key_auth_type" : "'auto' AS key_auth_type",
        has_workspace ? "workspace_id" : "'local' AS workspace_id");
    auto st = TRY(conn.prepare(sql));
    std::vector<SourceProfile> out;
    while (TRY(st.step())) out.push_back(TRY(read_row(st)));
    return out;
}

}  // namespace

// Pure path arithmetic, nothing is checked on disk. Development instance 2, for example, gets
// <data_root>/dev/instance-2, ~/.claude-dev-instance-2 and
// ~/.local/share/opencode-dev-instance-2/opencode. These names must match the folders the
// instances really use, or a source looks empty.
Fallible<InstanceLocations> resolve_instance_paths(const InstanceRoots& roots, const InstanceId& id) {
    if (!roots.home) return std::unexpected(core::say("providers.no_home", "无法获取用户主目录"));
    const fs::path& h = *roots.home;
    const std::string s = id.cross_env ? "-dev" : "";
    const fs::path base = id.cross_env ? roots.data_root / "dev" : roots.data_root;
    InstanceLocations at;
    if (!id.number) {
        at.data_dir = base;
        at.claude_dir = h / fmt::format(".claude{}", s);
        // Only the default instance outside the development family has .claude.json directly in
        // the home folder, beside .claude. All the others keep it inside their Claude folder.
        at.claude_json = id.cross_env ? at.claude_dir / ".claude.json" : h / ".claude.json";
        at.codex_home = h / fmt::format(".codex{}", s);
        at.gemini_home = h / fmt::format(".gemini{}", s);
        at.opencode_data = id.cross_env ? h / ".local/share" / fmt::format("opencode{}", s) / "opencode"
                                        : h / ".local/share/opencode";
    } else {
        const std::uint32_t n = *id.number;
        at.data_dir = base / fmt::format("instance-{}", n);
        at.claude_dir = h / fmt::format(".claude{}-instance-{}", s, n);
        at.claude_json = at.claude_dir / ".claude.json";
        at.codex_home = h / fmt::format(".codex{}-instance-{}", s, n);
        at.gemini_home = h / fmt::format(".gemini{}-instance-{}", s, n);
        at.opencode_data = h / ".local/share" / fmt::format("opencode{}-instance-{}", s, n) / "opencode";
    }
    at.db = at.data_dir / "sessions.db";
    return at;
}

std::string source_label(const InstanceId& id) {
    const auto own = id.number ? core::say("accounts.instance_numbered", "实例 {n}", {std::to_string(*id.number)})
                               : core::say("accounts.instance_default", "默认实例");
    return id.cross_env ? core::say("accounts.instance_dev", "[开发] {label}", {own}) : own;
}

constexpr auto fields_of(const InstanceChoice*) {
    using T = InstanceChoice;
    return std::tuple{core::field("instance_id", &T::instance_id),
                      core::field("label", &T::label),
                      core::field("crossEnv", &T::cross_env),
                      core::field("db_path", &T::db_path),
                      core::field("db_exists", &T::db_exists),
                      core::field("claude_config_dir", &T::claude_config_dir),
                      core::field("codex_home", &T::codex_home),
                      core::field("gemini_home", &T::gemini_home),
                      core::field("opencode_data_home", &T::opencode_data_home)};
}

core::RecordType record_type(const InstanceChoice*) { return core::record_type_of<InstanceChoice>("InstanceChoice"); }
nlohmann::ordered_json to_json(const InstanceChoice& choice) { return core::record_json(choice); }

// Filled by position, so the order must follow the declaration of InstanceChoice. The last four
// values are all strings, and swapping two of them would compile.
InstanceChoice choice_of(const ImportableInstance& instance) {
    return {instance.id.number,
            source_label(instance.id),
            instance.id.cross_env,
            instance.at.db.string(),
            instance.db_exists,
            instance.at.claude_dir.string(),
            instance.at.codex_home.string(),
            instance.at.gemini_home.string(),
            instance.at.opencode_data.string()};
}

// Goes through choice_of, so a listed instance and the source in a preview have the same JSON
// shape.
nlohmann::ordered_json to_json(const ImportableInstance& instance) { return to_json(choice_of(instance)); }

// Appends the instances of one family to out: the default one first, then the numbered ones in
// ascending order. Entries already in out stay, which lets the caller join both families in one
// list.
Fallible<void> list_instances(const InstanceRoots& roots, std::optional<std::uint32_t> current, bool cross_env,
                              std::vector<ImportableInstance>& out) {
    const fs::path base = cross_env ? roots.data_root / "dev" : roots.data_root;
    std::vector<std::uint32_t> numbers;
    std::error_code ec;
    // If the folder is missing or cannot be read, the loop ends without an error and the default
    // instance is still considered below.
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kInstancePrefix)) continue;
        if (auto n = parse_u32(std::string_view(name).substr(kInstancePrefix.size()))) numbers.push_back(*n);
    }
    std::sort(numbers.begin(), numbers.end());
    // "instance-7" and "instance-007" both give 7 and would list the same instance twice.
    // std::unique removes only neighbours, hence the sort before it.
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::vector<InstanceId> candidates{{std::nullopt, cross_env}};
    for (auto n : numbers) candidates.push_back({n, cross_env});
    for (const auto& id : candidates) {
        // The running instance is left out only of its own family, and a missing number on both
        // sides means the default one. In the development family the same number is another
        // instance and stays.
        if (!cross_env && id.number == current) continue;
        const InstanceLocations at = TRY(resolve_instance_paths(roots, id));
        const bool db_exists = present(at.db);
        // One trace is enough. An instance without a database but with a tool folder is listed
        // too, because a current login may still be found there.
        if (!db_exists && !present(at.claude_dir) && !present(at.codex_home) && !present(at.gemini_home) &&
            !present(at.opencode_data))
            continue;
        out.push_back({id, at, db_exists});
    }
    return {};
}

Fallible<std::vector<ImportableInstance>> list_importable_instances(const InstanceRoots& roots,
                                                                    std::optional<std::uint32_t> current) {
    std::vector<ImportableInstance> out;
    TRY(list_instances(roots, current, false, out));
    TRY(list_instances(roots, current, true, out));
    return out;
}

// No database means no profiles and is not an error, so a source that has only tool logins can
// still be used. Workspaces are not filtered: the rows of all of them are returned.
Fallible<std::vector<SourceProfile>> read_source_profiles(const InstanceLocations& at) {
    if (!present(at.db)) return std::vector<SourceProfile>{};
    // Read-only and never migrated: the other instance owns its file and its schema.
    auto conn = database::sql::Connection::open(at.db, database::sql::OpenMode::ReadOnly);
    if (!conn) return std::unexpected(core::say("accounts.source_db_unopened", "打开源实例数据库失败: {reason}", {conn.error().display()}));
    auto rows = query_profiles(*conn);
    if (!rows) return std::unexpected(core::say("accounts.source_profiles_unread", "读取源实例 api_profiles 失败: {reason}", {rows.error().display()}));
    // Keys are opened with the source's own key; one that does not open is imported empty.
    auto key = secrets::read_master_key_file(at.data_dir / secrets::kKeyFileName);
    // A missing or unreadable key file does not end the reading. Each encrypted key then gets that
    // error as its key_error and is emptied, while keys stored as plain text pass through
    // unchanged.
    for (auto& p : *rows) {
        if (!secrets::is_encrypted(p.api_key)) continue;
        auto opened = key ? secrets::decrypt_with_key(p.api_key, *key) : Result<std::string>(std::unexpected(key.error()));
        if (opened) {
            p.api_key = std::move(*opened);
            continue;
        }
        const std::string why = opened.error().display();
        core::log::warn(kLogTarget, "源实例档案 {} 的 api_key 解密失败，置空待重填: {}", p.id, why);
        // Emptied so that the encrypted text is not imported as if it were the key itself.
        // key_error tells the importer why the field is blank.
        p.api_key.clear();
        p.key_error = why;
    }
    return std::move(*rows);
}

// Removes the origin suffixes of earlier imports before adding the new one, so names do not grow
// with each copy: "A（来自默认实例）" taken from instance 2 becomes "A（来自实例 2）".
std::string imported_profile_name(std::string_view source_name, const InstanceId& source) {
    std::string_view name = source_name;
    while (name.ends_with(kFromClose)) {
        // Searching from the end removes one suffix per turn, the last one first. The cuts fall on
        // the ends of whole literals, so no multi-byte character is split.
        const auto open = name.rfind(kFromOpen);
        if (open == std::string_view::npos) break;
        const auto label_start = open + kFromOpen.size();
        const auto label = name.substr(label_start, name.size() - kFromClose.size() - label_start);
        // Brackets the user wrote stay: "A（来自朋友）" does not name an instance, so the new suffix is
        // added behind it.
        if (!is_instance_label(label)) break;
        name = name.substr(0, open);
    }
    return fmt::format("{}（来自{}）", name, source_label(source));
}

// A blank file counts as no login. Otherwise the text is returned untrimmed and unparsed, and
// whether it holds a token is left to oauth_access_token.
std::optional<std::string> read_credentials_json(const fs::path& claude_dir) {
    auto text = core::read_file(claude_dir / ".credentials.json");
    if (!text || core::trim(*text).empty()) return std::nullopt;
    return std::move(*text);
}

// Tells whether a token is there and does not return it. The token must be a non-empty string;
// whether it has expired plays no part.
bool oauth_access_token(std::string_view credentials) {
    const auto doc = core::parse_json(credentials);
    const auto* oauth = member(doc, "claudeAiOauth");
    return oauth && non_empty_string(member(*oauth, "accessToken"));
}

// The account entry goes before the top-level "email", which is used only when the first is
// missing or not a string.
std::optional<std::string> oauth_account_email(const fs::path& claude_json) {
    auto text = core::read_file(claude_json);
    if (!text) return std::nullopt;
    const auto doc = core::parse_json(*text);
    if (const auto* account = member(doc, "oauthAccount"))
        if (const auto* email = member(*account, "emailAddress"); email && email->is_string()) return email->get<std::string>();
    if (const auto* email = member(doc, "email"); email && email->is_string()) return email->get<std::string>();
    return std::nullopt;
}

// Returns the number as stored. Callers compare it with Unix milliseconds.
std::optional<std::int64_t> oauth_expires_at(std::string_view credentials) {
    const auto doc = core::parse_json(credentials);
    const auto* oauth = member(doc, "claudeAiOauth");
    const auto* at = oauth ? member(*oauth, "expiresAt") : nullptr;
    if (!at || !at->is_number()) return std::nullopt;
    if (at->is_number_float()) return static_cast<std::int64_t>(at->get<double>());
    // A larger value would turn negative when read as signed and look long expired, so it counts
    // as unknown.
    if (at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return at->get<std::int64_t>();
}

// Any one of the three tokens is enough, so a file with only a refresh token still counts as a
// login.
bool codex_tokens(std::string_view auth_json) {
    const auto doc = core::parse_json(auth_json);
    const auto* tokens = member(doc, "tokens");
    if (!tokens || !tokens->is_object()) return false;
    for (std::string_view key : {"id_token", "access_token", "refresh_token"})
        if (non_empty_string(member(*tokens, key))) return true;
    return false;
}

std::string describe_token_freshness(std::int64_t expires_ms, std::int64_t now_ms) {
    constexpr std::int64_t kMinute = 60'000, kHour = 3'600'000, kMonthMinutes = 43'200, kDayMinutes = 1'440;
    const std::int64_t left = expires_ms - now_ms;
    // Needs a full minute past the expiry. From 59,999 ms before zero to 59,999 ms after it, the
    // division below gives 0 and the text says 0 minutes left.
    if (left <= -kMinute) {
        const std::int64_t minutes = -left / kMinute;
        // The limit is 30 days. 45 days past the expiry is 64,800 minutes, and divided by 1,440
        // that shows as 45 days; below the limit no length is given.
        if (minutes < kMonthMinutes) return "access token 已过期（启动时自动刷新）";
        return fmt::format("⚠️ 长时间未使用（{} 天前），可能需要重新登录", minutes / kDayMinutes);
    }
    // Rounds down to whole hours: 5,400,000 ms, an hour and a half, shows as 1 hour, and 3,599,999
    // ms as 59 minutes.
    if (left >= kHour) return fmt::format("剩余 {} 小时", left / kHour);
    return fmt::format("剩余 {} 分钟", left / kMinute);
}

}  // namespace tarnlex::accounts::instance
