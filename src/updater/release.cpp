/*
 * Finds a newer release and keeps it under a numeric id for later calls. check asks the configured
 * endpoints in turn and hands the parsed JSON to read_manifest, which compares versions, picks the
 * entry for this platform and builds an UpdateRecord with its install operation. keep_record puts
 * that record into a process-wide table, and to_json turns the result into the page's answer. The
 * table, which also holds the configuration, is shared state behind one mutex.
 */
#include "updater/release.h"

#include <fmt/format.h>
#include <map>
#include <mutex>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/say.h"
#include "core/semver.h"
#include "core/text.h"
#include "http/client.h"
#include "updater/install.h"
#include "updater/limits.h"

namespace tarnlex::updater {
namespace {

constexpr std::string_view kReleaseLogTarget = "tarnlex_lib::updater";

// mu guards the other members. Records are const behind shared pointers, so a reader needs the
// lock only for the lookup and can go on reading after it is released.
struct ReleaseTable {
    std::mutex mu;
    UpdaterConfig config;
    std::map<std::uint32_t, std::shared_ptr<const UpdateRecord>> records;
    std::uint32_t last_rid = 0;
};

ReleaseTable& table() {
    // Built on first use, so a call during another file's static initialisation still finds a
    // constructed table.
    static ReleaseTable t;
    return t;
}

// A member of the wrong type reads the same as a missing one, as an empty string; callers decide
// whether that is an error (url, signature) or acceptable (pub_date, notes).
std::string string_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void configure(UpdaterConfig config) {
    std::lock_guard lock(table().mu);
    table().config = std::move(config);
}

UpdaterConfig config() {
    std::lock_guard lock(table().mu);
    return table().config;
}

std::uint32_t keep_record(UpdateRecord record) {
    auto& t = table();
    std::lock_guard lock(t.mu);
    // Incremented before use, so the first id is 1 and 0 stays free to mean no record.
    const std::uint32_t rid = ++t.last_rid;
    t.records[rid] = std::make_shared<const UpdateRecord>(std::move(record));
    return rid;
}

std::expected<std::shared_ptr<const UpdateRecord>, std::string> find_record(std::uint32_t rid) {
    auto& t = table();
    std::lock_guard lock(t.mu);
    auto it = t.records.find(rid);
    if (it == t.records.end()) return std::unexpected(std::string("resource id invalid"));
    // The caller gets its own reference, so the record outlives a release_record that comes while
    // it is still in use.
    return it->second;
}

bool release_record(std::uint32_t rid) {
    auto& t = table();
    std::lock_guard lock(t.mu);
    return t.records.erase(rid) > 0;
}

std::string platform_key() {
#if defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-x86_64";
#endif
}

std::vector<std::string> target_keys(std::optional<PackageKind> kind) {
    const std::string base = platform_key();
    if (!kind) return {base};
    const char* suffix = *kind == PackageKind::Deb ? "-deb" : *kind == PackageKind::Rpm ? "-rpm" : "-appimage";
    // Order matters: a deb build on x86_64 gives "linux-x86_64-deb", then "linux-x86_64". The
    // general key must stay last, since read_manifest names keys.back() in its error.
    return {base + suffix, base};
}

Fallible<std::optional<UpdateRecord>> read_manifest(const nlohmann::json& manifest, const UpdaterConfig& config) {
    if (!manifest.is_object()) return std::unexpected(core::say("updater.manifest_not_object", "更新清单不是 JSON 对象"));
    std::string version_text = string_member(manifest, "version");
    // Checked before the text is parsed or quoted; this message gives only the two sizes, never
    // the overlong text.
    if (version_text.size() > limits::kMaxVersionBytes)
        return std::unexpected(core::say("updater.manifest_long_version", "更新清单的版本号过长（{bytes} 字节，最多 {max} 字节），不是有效版本",
                                         {std::to_string(version_text.size()), std::to_string(limits::kMaxVersionBytes)}));
    // "v1.4.0" becomes "1.4.0", and this shortened form is what the record stores.
    if (version_text.starts_with("v")) version_text.erase(0, 1);
    auto version = core::parse_semver(version_text);
    if (!version)
        return std::unexpected(core::say("updater.manifest_bad_version", "更新清单的版本号无效：{version}",
                                         {core::strip_controls(string_member(manifest, "version"))}));
    const auto current = TRY(core::parse_semver(config.current_version));
    // An equal or older version is a success without a record. It is decided before the platforms
    // are looked at, so an up-to-date build gets no error from a manifest that lacks its platform.
    if (core::compare_semver(*version, current) <= 0) return std::optional<UpdateRecord>();

    const auto platforms = manifest.find("platforms");
    const auto keys = target_keys(config.installer);
    for (const auto& key : keys) {
        // An absent key moves on to the more general one, but an entry found without url or
        // signature ends the search with an error below.
        if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(key)) continue;
        const auto& entry = (*platforms)[key];
        if (!entry.is_object()) continue;
        std::string url = string_member(entry, "url"), signature = string_member(entry, "signature");
        if (url.empty() || signature.empty())
            return std::unexpected(core::say("updater.manifest_platform_incomplete", "更新清单中平台 {platform} 缺少 url 或 signature", {key}));
        UpdateRecord r;
        r.version = version_text;
        r.current_version = config.current_version;
        r.target = key;
        r.download_url = std::move(url);
        r.signature = std::move(signature);
        // Texts of the server, shown in the page and logged: no control reaches either.
        r.date = core::strip_controls(string_member(manifest, "pub_date"));
        r.notes = core::strip_controls(string_member(manifest, "notes"), true);
        r.raw_manifest = manifest;
        // The operation follows the build's own package kind, not the key that matched: a deb
        // build served by the plain "linux-x86_64" entry still installs a deb.
        r.install = make_install_operation(config.installer);
        return std::optional<UpdateRecord>(std::move(r));
    }
    return std::unexpected(core::say("updater.manifest_no_platform", "更新清单中没有本平台（{platform}）的安装包", {keys.back()}));
}

Fallible<std::optional<CheckResult>> check(const UpdaterConfig& config) {
    if (config.endpoints.empty()) return std::unexpected(core::say("updater.no_endpoints", "没有配置更新地址"));
    // Holds the latest failure only; each one is logged as it happens, and the last becomes the
    // reason in the final error.
    std::string last_error;
    for (const auto& endpoint : config.endpoints) {
        http::Request request;
        request.url = endpoint;
        request.headers = {{"Accept", "application/json"}};
        request.timeout = limits::kCheckTimeout;
        request.follow_redirects = true;
        request.require_https = true;
        request.max_body_bytes = limits::kMaxManifestBytes;
        auto response = http::send(request);
        if (!response) last_error = response.error().message;
        else if (response->status < 200 || response->status > 299)
            last_error = core::say("updater.endpoint_status", "{url} 返回 HTTP {status}", {http::redact_url(endpoint), std::to_string(response->status)});
        else {
            auto manifest = core::parse_json(response->body);
            if (manifest.is_discarded()) last_error = core::say("updater.endpoint_not_json", "{url} 返回的不是 JSON", {http::redact_url(endpoint)});
            else {
                // The first endpoint with a valid manifest decides.
                auto found = TRY(read_manifest(manifest, config));
                // Not newer is also a final answer: later endpoints are not asked.
                if (!found) return std::optional<CheckResult>();
                const std::uint32_t rid = keep_record(std::move(*found));
                // The record was moved into the table, so the result takes the shared one back
                // from there.
                CheckResult result{rid, *find_record(rid)};
                const auto& record = result.record;
                core::log::info(kReleaseLogTarget, "[updater] 发现新版本 {}（当前 {}）", record->version, record->current_version);
                return std::optional<CheckResult>(std::move(result));
            }
        }
        core::log::warn(kReleaseLogTarget, "[updater] 更新地址不可用：{}", last_error);
    }
    return std::unexpected(core::say("updater.no_manifest", "拿不到有效的更新清单：{reason}", {last_error}));
}

namespace {

// The check's answer as the page reads it; an empty date or notes is null.
struct CheckAnswer {
    std::uint32_t rid = 0;
    std::string current_version;
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    nlohmann::json raw_json;
};
// Pairs the page's JSON names with the members; the names are the page's contract and differ from
// the record's, where "body" is notes and "rawJson" is raw_manifest.
constexpr auto fields_of(const CheckAnswer*) {
    using A = CheckAnswer;
    using core::field;
    return std::tuple{field("rid", &A::rid),   field("currentVersion", &A::current_version),
                      field("version", &A::version), field("date", &A::date),
                      field("body", &A::body), field("rawJson", &A::raw_json)};
}

std::optional<std::string> unless_empty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional(text);
}

}  // namespace

nlohmann::ordered_json to_json(const CheckResult& found) {
    const auto& record = *found.record;
    // Filled by position, so the order must follow CheckAnswer's members; current_version and
    // version are both strings, and swapping them would still compile.
    return core::record_json(CheckAnswer{found.rid, record.current_version, record.version, unless_empty(record.date),
                                         unless_empty(record.notes), record.raw_manifest});
}

}  // namespace tarnlex::updater
