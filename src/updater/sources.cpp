/*
 * Turns an update record into a numbered list of download sources and finds out which of them can
 * serve the file. list_sources reads the record and gathers mirrors from its manifest,
 * build_sources numbers and labels them, and probe_sources runs probe_source on them in parallel,
 * while the text helpers word the outcome. Nothing is kept between calls: a probe is tied to its
 * source only by the index both carry.
 */
#include "updater/sources.h"

#include <fmt/format.h>
#include <future>

#include "core/record_json.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "updater/limits.h"
#include "updater/release.h"

namespace tarnlex::updater {

// A missing key or a value of the wrong kind gives an empty list, not an error, so callers can
// read it as having no mirrors. For {"mirrors":{"k":["a",1,"b"]}} and key "k" the result is "a",
// "b"; the 1 is skipped because get<std::string> would throw on a number.
std::vector<std::string> platform_mirrors(const nlohmann::json& manifest, const std::string& key) {
    std::vector<std::string> out;
    if (!manifest.is_object()) return out;
    auto mirrors = manifest.find("mirrors");
    if (mirrors == manifest.end() || !mirrors->is_object()) return out;
    auto list = mirrors->find(key);
    if (list == mirrors->end() || !list->is_array()) return out;
    for (const auto& m : *list)
        if (m.is_string()) out.push_back(m.get<std::string>());
    return out;
}

std::vector<std::string> find_platform_entry(const nlohmann::json& manifest, const std::string& url) {
    if (!manifest.is_object()) return {};
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) return {};
    // nlohmann's object keeps its members in ascending key order.
    for (const auto& [key, entry] : platforms->items()) {
        if (!entry.is_object()) continue;
        auto u = entry.find("url");
        if (u == entry.end() || !u->is_string() || u->get<std::string>() != url) continue;
        // A matching entry without mirrors does not end the search: if keys a and b both serve url
        // and only b has mirrors, b's list is returned.
        if (auto mirrors = platform_mirrors(manifest, key); !mirrors.empty()) return mirrors;
    }
    return {};
}

Fallible<DlReleaseInfo> list_sources(std::uint32_t rid) {
    auto record = find_record(rid);
    if (!record) return std::unexpected(core::say("updater.record_gone", "拿不到更新信息（rid={rid}，可能已被释放）：{reason}", {std::to_string(rid), record.error()}));
    const UpdateRecord& r = **record;
    DlReleaseInfo info{r.version, r.target, r.download_url, r.signature, {}};
    auto mirrors = find_platform_entry(r.raw_manifest, info.url);
    // The lookup by URL can land on a platform key other than r.target; the target's own list is
    // the fallback when it finds nothing.
    if (mirrors.empty()) mirrors = platform_mirrors(r.raw_manifest, r.target);
    // Starting with the main URL keeps it out of the mirrors: url A with mirrors A, B, B, C leaves
    // B, C, in manifest order.
    std::vector<std::string> seen{info.url};
    for (auto& m : mirrors) {
        if (std::find(seen.begin(), seen.end(), m) != seen.end()) continue;
        // The copy has to come before the move below, which may leave m empty and would spoil the
        // later comparisons.
        seen.push_back(m);
        info.mirrors.push_back(std::move(m));
    }
    return info;
}

std::vector<UpdateSource> build_sources(const DlReleaseInfo& info) {
    std::vector<UpdateSource> out;
    out.push_back({0, source_label(info.url), info.url});
    // out.size() is read before the element is added, so the first mirror gets 1 and index equals
    // the position in the list.
    for (const auto& m : info.mirrors) out.push_back({out.size(), source_label(m), m});
    return out;
}

std::string source_label(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return "未知源";
    auto host = url.substr(scheme + 3);
    // Only the host is matched below, so a name in the path cannot choose the label. Without a
    // slash, find gives npos and substr keeps the whole rest.
    host = host.substr(0, host.find('/'));
    if (host.empty()) return "未知源";
    auto has = [&](std::string_view part) { return host.find(part) != std::string_view::npos; };
    if (has("r2.dev") || has("r2.cloudflarestorage.com")) return "R2 CDN";
    if (has("raw.githubusercontent.com") || has("github.com")) return "GitHub";
    if (has("gitee")) return "Gitee";
    return std::string(host);
}

std::string error_chain_text(const std::vector<std::string>& chain) {
    std::string out;
    std::string_view previous;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const auto& text = chain[i];
        // Each text is compared with the last one kept: "a: b", "b", "c" becomes "a: b: c". The
        // first text is exempt, and if it is empty no separator is written after it.
        if (i > 0 && (text.empty() || previous.find(text) != std::string_view::npos)) continue;
        if (!out.empty()) out += ": ";
        out += text;
        previous = text;
    }
    return out;
}

std::string error_chain_text(const http::Error& error) { return error_chain_text({error.message, error.reason}); }

std::string body_excerpt(std::string_view body) {
    // The server's text reaches the log and the page: its escape sequences stay behind.
    const std::string text = core::strip_controls(body, true);
    std::string line;
    // Stops at the first line that is not blank after trimming. When no newline is left, end is
    // the text's size, so pos moves past it and the loop ends.
    for (std::size_t pos = 0; pos < text.size() && line.empty();) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        line = core::trim_unicode(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
    }
    // A line opening with "<" is taken as markup, which would say nothing useful in an error text.
    if (line.empty() || line.starts_with("<")) return {};
    std::string_view kept = line;
    // Drops a leading session tag: "[session-7] quota exceeded" becomes "quota exceeded". Without
    // a closing "] " the line stays as it is.
    if (kept.starts_with("[session-")) {
        if (auto close = kept.find("] "); close != std::string_view::npos) kept.remove_prefix(close + 2);
    }
    return std::string(core::utf8_prefix(kept, limits::kExcerptChars));
}

std::string status_reason(long status, std::string_view excerpt) {
    std::string reason;
    if (status == 401 || status == 403) reason = fmt::format("该源拒绝匿名下载（HTTP {}）", status);
    else if (status == 404 || status == 410) reason = "该源上没有这个版本的安装包（可能已被清理）";
    else reason = fmt::format("下载源返回 HTTP {}", status);
    // The excerpt is an addition to the status text, never a replacement: 503 with "busy" gives
    // "下载源返回 HTTP 503：busy".
    if (!excerpt.empty()) reason += fmt::format("：{}", excerpt);
    return reason;
}

SourceProbe probe_source(const UpdateSource& source) {
    http::Request request;
    request.url = source.url;
    // Asks for the first byte only. A server that honours the range answers 206 and one that
    // ignores it answers 200; both count as available below.
    request.headers = {{"Range", "bytes=0-0"}};
    request.connect_timeout = limits::kProbeConnectTimeout;
    request.follow_redirects = true;
    request.require_https = true;
    long status = 0;
    std::string body;
    bool body_failed = false;
    http::StreamHandlers handlers;
    handlers.on_head = [&](long s, const http::Headers&) {
        status = s;
        return s < 200 || s > 299;  // an available source's body is never read
    };
    handlers.on_body = [&](std::string_view bytes) {
        // Takes only what still fits: with a cap of 100 and 90 bytes held, a chunk of 30 adds 10.
        // The min keeps the unsigned subtraction from wrapping.
        body.append(bytes.substr(0, limits::kMaxErrorBodyBytes - std::min(body.size(), limits::kMaxErrorBodyBytes)));
        return body.size() < limits::kMaxErrorBodyBytes;
    };
    auto sent = http::stream(request, http::StreamControl{{}, limits::kProbeTimeout, nullptr, {}}, handlers);
    // The status is judged before the transfer result, because on_head itself stops a successful
    // answer early. Zero means that no response head arrived.
    if (status == 0)
        return {source.index, std::nullopt, sent ? core::say("updater.probe_no_answer", "连接失败：没有响应") : core::say("updater.probe_failed", "连接失败：{reason}", {error_chain_text(sent.error())})};
    if (status >= 200 && status <= 299) return {source.index, true, std::nullopt};
    // A body cut at the cap still has its first line; a transfer that failed has no excerpt.
    body_failed = !sent && body.size() < limits::kMaxErrorBodyBytes;
    const std::string excerpt = body_failed ? std::string() : body_excerpt(body);
    std::optional<bool> available;
    // Only these four answers count as a definite no. Others, such as 429 or 500, leave available
    // empty but still carry a reason.
    if (status == 401 || status == 403 || status == 404 || status == 410) available = false;
    return {source.index, available, status_reason(status, excerpt)};
}

std::vector<SourceProbe> probe_sources(const std::vector<UpdateSource>& sources) {
    std::vector<std::future<SourceProbe>> pending;
    pending.reserve(sources.size());
    // Every probe is started before the first get below, so the wait is about that of the slowest
    // one, not the sum. Each task holds its own copy of the source.
    for (const auto& s : sources) pending.push_back(std::async(std::launch::async, [s] { return probe_source(s); }));
    std::vector<SourceProbe> out;
    for (auto& p : pending) out.push_back(p.get());
    return out;
}

constexpr auto fields_of(const UpdateSource*) {
    using T = UpdateSource;
    return std::tuple{core::field("index", &T::index), core::field("label", &T::label), core::field("url", &T::url)};
}

core::RecordType record_type(const UpdateSource*) { return core::record_type_of<UpdateSource>("UpdateSource"); }
nlohmann::ordered_json to_json(const UpdateSource& source) {
    return core::record_json(source);
}

constexpr auto fields_of(const SourceProbe*) {
    using T = SourceProbe;
    return std::tuple{core::field("index", &T::index), core::field("available", &T::available),
                      core::field("reason", &T::reason)};
}

core::RecordType record_type(const SourceProbe*) { return core::record_type_of<SourceProbe>("SourceProbe"); }
nlohmann::ordered_json to_json(const SourceProbe& probe) {
    return core::record_json(probe);
}

}  // namespace tarnlex::updater
