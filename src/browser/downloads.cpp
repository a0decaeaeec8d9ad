/*
 * Brings files down in two ways: downloads a page starts itself, and fetches asked for by address
 * or selector. For the first, a detached thread per browser pipe follows Chromium's download
 * events, moves each finished file from staging to a free name and emits the started and finished
 * events. For the second, download() makes the HTTP requests itself with the page's user agent,
 * referer and cookies, writes a .part file and renames it at the end. Both choose the final name
 * with numbered_target; the folder override and the set of watched pipes share one mutex.
 */
#include "browser/downloads.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "browser/cdp_channel.h"
#include "browser/cdp_conversation.h"
#include "browser/js_literal.h"
#include "browser/labels.h"
#include "browser/limits.h"
#include "browser/page.h"
#include "browser/page_state.h"
#include "browser/views.h"
#include "core/home_dir.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "http/client.h"
#include "ipc/events.h"
#include "platform/window.h"

namespace tarnlex::browser {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDownloadLog = "tarnlex_lib::commands::browser";
constexpr std::string_view kFallbackName = "download.bin";
// Redirects followed by browser_download, each hop with its own cookies.
constexpr int kMaxHops = 10;

// Never destroyed: a watcher is detached and ends with its browser, which may be while the
// process exits (the routes are stopped then), after the statics are gone.
struct Watching {
    std::mutex mu;
    std::optional<fs::path> folder_override;
    std::set<const CdpPipe*> watched;  // each held by its watcher until its browser ends
};
Watching& watching() {
    static auto* w = new Watching;
    return *w;
}

// The query and fragment are cut before the last slash is sought, so a slash inside them does not
// count: "/files/report.pdf?from=/b" gives "report.pdf". A path that ends in a slash gives an
// empty string, which callers must handle.
std::string url_last_segment(std::string_view url) {
    auto cut = url.find_first_of("?#");
    auto path = url.substr(0, cut);
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The override wins, then the user's XDG folder, then the cache, with the temp directory last. The
// folder is only named here; download_requested creates it.
fs::path page_download_folder() {
    {
        auto& w = watching();
        std::lock_guard lock(w.mu);
        if (w.folder_override) return *w.folder_override;
    }
    if (auto xdg = xdg_download_dir()) return *xdg;
    if (auto cache = cache_root(); !cache.empty()) return cache / "preview-downloads";
    return fs::temp_directory_path() / "tarnlex-downloads";
}

bool web_url(std::string_view url) {
    auto lower = core::ascii_lower(url.substr(0, 8));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

// One route's downloads: the browser saves each under its guid in a private staging folder;
// the finished file moves to its numbered name in the download folder.
void watch(Route route, std::shared_ptr<CdpPipe> pipe) {
    auto staging = core::private_temp_subdir(fmt::format("browser-downloads-{}", route_name(route)));
    // No target id is given: the Browser domain's download events are wanted for the whole route,
    // and each is matched to its tab later by frame id.
    auto conv = staging ? CdpConversation::open(CdpTarget{pipe, {}}, Clock::now() + limits::kCdpRequestLimit) : std::unexpected(staging.error());
    // Must run on each way out of this function, or watch_downloads would go on refusing this
    // pipe. The pipe parameter keeps the object alive until then, so its address cannot come to
    // mean another pipe while it is in the set.
    auto stop = [key = pipe.get()] {
        auto& w = watching();
        std::lock_guard lock(w.mu);
        w.watched.erase(key);
    };
    if (!conv) {
        core::log::warn(kDownloadLog, "[browser][download] 下载监视未能挂载: {}", conv.error());
        return stop();
    }
    struct Pending {
        std::string label, url;
        fs::path target;
    };
    // Downloads begun and not yet ended, by guid. The handler that fills this map is installed
    // before the browser is told to send events, so an early one is not missed.
    std::map<std::string, Pending> pending;
    (*conv)->on_event([&](const std::string& method, const nlohmann::json& params) {
        // A field that is missing or not a string reads as empty, so an odd event does not throw
        // here.
        auto text = [&](const char* path) {
            auto* v = json_at(params, path);
            return v && v->is_string() ? v->get<std::string>() : std::string();
        };
        if (method == "Browser.downloadWillBegin") {
            // A page's main frame has the same id as its target, which is how the frame leads to
            // the tab. When no tab matches, the label stays empty and the download still goes on.
            Pending p{label_of_target(text("/frameId")).value_or(""), text("/url"), {}};
            // The final path is settled at the start, because the started event already reports
            // it; the file is moved there only on completion.
            p.target = download_requested(p.label, p.url, text("/suggestedFilename"));
            pending[text("/guid")] = std::move(p);
        } else if (method == "Browser.downloadProgress") {
            auto state = text("/state");
            auto it = pending.find(text("/guid"));
            // Progress reports in between leave the entry in place, and a guid that was not seen
            // to begin is ignored.
            if (it == pending.end() || (state != "completed" && state != "canceled")) return;
            auto p = std::move(it->second);
            pending.erase(it);
            bool success = false;
            if (state == "completed") {
                std::error_code ec;
                fs::rename(*staging / text("/guid"), p.target, ec);
                if (ec) {  // another file system: copy, then drop the staged file
                    ec.clear();
                    fs::copy_file(*staging / text("/guid"), p.target, ec);
                    fs::remove(*staging / text("/guid"));
                }
                success = !ec;
            }
            // A cancelled download and a failed move are reported alike: no path and success
            // false.
            download_finished(p.label, p.url, success ? p.target.string() : std::string(), success);
        }
    });
    // "allowAndName" makes the browser name each staged file by its guid, which the rename above
    // relies on; "eventsEnabled" turns on the two events handled there.
    auto set = (*conv)->call("Browser.setDownloadBehavior",
                             {{"behavior", "allowAndName"}, {"downloadPath", staging->string()}, {"eventsEnabled", true}},
                             Clock::now() + limits::kCdpRequestLimit);
    // If the browser refuses, the watcher ends at once. Otherwise run keeps this thread, and with
    // it the map and staging path the handler holds by reference, until the conversation ends.
    if (!set) core::log::warn(kDownloadLog, "[browser][download] 下载监视未能挂载: {}", set.error());
    else (*conv)->run(nullptr);
    stop();
}

}  // namespace

std::optional<fs::path> xdg_download_dir() {
    auto home = core::home_dir();
    if (!home) return std::nullopt;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An XDG_CONFIG_HOME that is set but empty counts as unset.
    fs::path file = (config && *config ? fs::path(config) : *home / ".config") / "user-dirs.dirs";
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        auto t = core::trim(line);
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
        if (!t.starts_with(key)) continue;
        std::string value(t.substr(key.size()));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // "$HOME/Downloads" leaves "/Downloads" after the cut. The leading slash must go too,
        // since joining an absolute path would replace the home directory instead of extending it.
        if (value.starts_with("$HOME")) return *home / fs::path(value.substr(5)).relative_path();
        if (value.starts_with("/")) return fs::path(value);
        // The first line with the key decides: a value that is neither under $HOME nor absolute
        // gives no folder, and later lines are not tried.
        return std::nullopt;
    }
    return std::nullopt;
}

fs::path download_requested(const std::string& label, const std::string& url, const std::string& proposed) {
    auto folder = page_download_folder();
    std::error_code ec;
    // A failure here is only logged, and the target is still worked out and returned, so the
    // caller gets a path in either case.
    fs::create_directories(folder, ec);
    if (ec) core::log::warn(kDownloadLog, "[browser] 建下载目录失败 {}: {}", folder.string(), ec.message());
    auto target = numbered_target(folder, download_file_name(proposed, url));
    core::log::info(kDownloadLog, "[browser][download] Requested url={} 默认路径={} → 改写为={}", http::redact_url(url), proposed,
                    target.string());
    ipc::emit(kDownloadEvent, {{"label", label}, {"phase", "started"}, {"url", url}, {"path", target.string()},
                               {"fileName", target.filename().string()}});
    return target;
}

void download_finished(const std::string& label, const std::string& url, const std::string& path, bool success) {
    core::log::info(kDownloadLog, "[browser][download] Finished success={} path={} url={}", success, path.empty() ? "(none)" : path,
                    http::redact_url(url));
    // A failed download has an empty path, so the event takes its file name from the address
    // instead.
    auto name = fs::path(path).filename().string();
    ipc::emit(kDownloadEvent, {{"label", label}, {"phase", "finished"}, {"url", url}, {"path", path},
                               {"fileName", name.empty() ? download_file_name("", url) : name}, {"success", success}});
}

platform::DownloadHooks window_download_hooks(const std::string& label) {
    // Both callbacks hold their own copy of the label, so they can outlive this call.
    return {[label](const std::string& url, const std::string& suggested) { return download_requested(label, url, suggested).string(); },
            [label](const std::string& url, const std::string& path, bool success) { download_finished(label, url, path, success); }};
}

void set_download_folder(std::optional<fs::path> folder) {
    auto& w = watching();
    std::lock_guard lock(w.mu);
    // Applies from the next download on; one already begun keeps the target it was given. Passing
    // nothing brings back the usual search for a folder.
    w.folder_override = std::move(folder);
}

void watch_downloads(Route route, const std::shared_ptr<CdpPipe>& pipe) {
    {
        auto& w = watching();
        std::lock_guard lock(w.mu);
        // The insert is check and mark in one step under the lock, so two calls for the same pipe
        // start one watcher.
        if (!w.watched.insert(pipe.get()).second) return;
    }
    // The thread gets its own copy of the shared pointer, so the pipe stays alive after the caller
    // lets go of its reference.
    std::thread(watch, route, pipe).detach();
}

std::string sanitize_file_name(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
    // Trimmed before the dots are stripped, so that dots behind outer spaces are reached, and
    // again after, as stripping can bare more spaces. " ..a/b?.txt. " becomes "a_b_.txt", while
    // "..." leaves nothing and gets the fallback name.
    auto trimmed = std::string(core::trim(out));
    auto first = trimmed.find_first_not_of('.');
    auto last = trimmed.find_last_not_of('.');
    trimmed = first == std::string::npos ? std::string() : trimmed.substr(first, last - first + 1);
    trimmed = std::string(core::trim(trimmed));
    return trimmed.empty() ? std::string(kFallbackName) : trimmed;
}

std::string download_file_name(std::string_view proposed_path, std::string_view url) {
    // Both kinds of slash end a folder part, so "C:\tmp\report.pdf" gives "report.pdf". A proposal
    // that ends in a slash has a blank last part and falls through to the address.
    auto slash = proposed_path.find_last_of("/\\");
    auto last = slash == std::string_view::npos ? proposed_path : proposed_path.substr(slash + 1);
    if (!core::trim(last).empty()) return sanitize_file_name(last);
    auto segment = url_last_segment(url);
    if (!segment.empty()) return sanitize_file_name(segment);
    return std::string(kFallbackName);
}

fs::path numbered_target(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    auto target = folder / name;
    if (!fs::exists(target, ec)) return target;
    auto dot = name.rfind('.');
    // A dot in first place is no extension: ".profile" becomes ".profile (1)". Only the last dot
    // splits, so "archive.tar.gz" becomes "archive.tar (1).gz".
    bool has_ext = dot != std::string::npos && dot > 0;
    auto stem = has_ext ? name.substr(0, dot) : name;
    auto ext = has_ext ? name.substr(dot) : std::string();
    for (int n = 1; n <= 1000; ++n) {
        auto candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
        if (!fs::exists(candidate, ec)) return candidate;
    }
    // With the plain name and a thousand numbers taken, the clock's nanoseconds serve as the
    // number, which bounds the search.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return folder / fmt::format("{} ({}){}", stem, std::max<long long>(nanos, 0), ext);
}

std::optional<std::string> disposition_file_name(std::string_view header) {
    // Lower-casing ASCII keeps the length, so an offset found in the copy holds in the original
    // header, from which the value is cut with its case kept.
    auto lower = core::ascii_lower(header);
    auto at = lower.find("filename=");
    if (at == std::string::npos) return std::nullopt;
    auto rest = header.substr(at + 9);
    // The value ends at the next semicolon: from attachment; filename="a.pdf"; size=3 this keeps
    // "a.pdf" in its quotes, which the loop below removes.
    rest = rest.substr(0, rest.find(';'));
    std::string value(core::trim(rest));
    for (char q : {'"', '\''})
        if (value.size() >= 2 && value.front() == q && value.back() == q) value = value.substr(1, value.size() - 2);
    value = std::string(core::trim(value));
    if (value.starts_with("UTF-8''")) value = value.substr(7);
    // Nothing is returned for an empty value, rather than the fallback name, so the caller can
    // still try the address.
    if (value.empty()) return std::nullopt;
    return sanitize_file_name(value);
}

std::chrono::milliseconds download_limit(std::optional<std::uint64_t> timeout_ms) {
    if (!timeout_ms) return std::chrono::milliseconds(30'000);
    // Kept between one second and five minutes: 0 becomes 1000 and 900000 becomes 300000, so a
    // caller cannot switch the limit off.
    return std::chrono::milliseconds(std::clamp<std::uint64_t>(*timeout_ms, 1'000, 300'000));
}

Fallible<nlohmann::json> download(const std::string& label, const DownloadRequest& request) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    std::string url;
    if (request.url && !request.url->empty()) {
        url = *request.url;
    } else if (request.selector && !request.selector->empty()) {
        // The href and src properties are tried first because the browser has already made them
        // absolute; bare attributes are resolved against the page's address. The selector goes in
        // as a string literal, so quotes in it do not end the script's string.
        auto found = TRY(cdp_eval_json(label, "(function(){var el=document.querySelector(" + js_string_literal(*request.selector) +
                                                  ");if(!el)return null;if(el.href)return String(el.href);if(el.src)return String(el.src);"
                                                  "var a=el.getAttribute('href')||el.getAttribute('data-href')||el.getAttribute('data-url');"
                                                  "if(!a)return null;try{return new URL(a,location.href).href;}catch(e){return a;}})()"));
        if (!found.is_string() || found.get<std::string>().empty())
            return std::unexpected("[notfound] 元素无 href/src 或未找到: " + *request.selector);
        url = found.get<std::string>();
    } else {
        return std::unexpected(std::string("[error] 需提供 url 或 selector（指向 <a> 或带 href/src 的元素）"));
    }
    fs::path folder;
    if (request.dir && !request.dir->empty()) {
        // A relative path would depend on the process's working directory, so it is refused.
        if (!fs::path(*request.dir).is_absolute()) return std::unexpected("[error] dir 必须是绝对路径: " + *request.dir);
        folder = *request.dir;
    } else {
        auto cache = cache_root();
        if (cache.empty()) return std::unexpected(std::string("[error] 取 app_cache_dir 失败: 无缓存目录"));
        // Without a dir, each tab gets a folder of its own under the cache.
        folder = cache / "preview-downloads" / label;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("[error] 建下载目录失败: " + ec.message());

    std::vector<std::pair<std::string, std::string>> page_headers;
    // Neither header is required: when the page cannot be asked, it is left out and the download
    // goes on.
    if (auto ua = cdp_eval_json(label, "navigator.userAgent"); ua && ua->is_string()) page_headers.emplace_back("User-Agent", ua->get<std::string>());
    if (auto ref = cdp_eval_json(label, "location.href"); ref && ref->is_string()) page_headers.emplace_back("Referer", ref->get<std::string>());

    const auto limit = download_limit(request.timeout_ms);
    // One deadline covers the whole chain of redirects. With 30 seconds in all, a first hop that
    // took 12 leaves 18 for the next.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Written in the destination folder itself, so the final rename does not have to cross file
    // systems.
    auto part = folder / fmt::format(".tarnlex-download-{}.part", std::chrono::steady_clock::now().time_since_epoch().count());
    std::string hop = url;
    for (int hops = 0;; ++hops) {
        // Only the web is fetched, and each hop carries the cookies of its own address only.
        if (!web_url(hop)) return std::unexpected("[error] 只下载 http/https 地址: " + http::redact_url(hop));
        http::Request req;
        req.url = hop;
        // Starts again from the page's headers on each hop, so a Cookie header added for one
        // address is not carried to the next.
        req.headers = page_headers;
        if (auto cookies = cdp_call(label, "Network.getCookies", {{"urls", {hop}}})) {
            auto pairs = cookie_header(json_at(*cookies, "/cookies") ? *json_at(*cookies, "/cookies") : nlohmann::json());
            if (!pairs.empty()) req.headers.emplace_back("Cookie", fmt::format("{}", fmt::join(pairs, "; ")));
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected("[error] 下载请求失败: 超时 " + http::redact_url(hop));
        long status = 0;
        std::optional<std::string> location, disposition;
        std::ofstream out;
        std::uint64_t bytes = 0;
        bool write_failed = false;
        http::StreamHandlers handlers{
            [&](long s, const http::Headers& headers) {
                status = s;
                for (const auto& [name, value] : headers) {
                    // Names are matched in lower case, and the first of a repeated header counts.
                    if (name == "location" && !location) location = value;
                    if (name == "content-disposition" && !disposition) disposition = value;
                }
                // Only a 2xx answer opens the part file, so the body of a redirect or an error
                // page is not written into it.
                if (s < 200 || s > 299) return false;
                out.open(part, std::ios::binary | std::ios::trunc);
                return out.good();
            },
            [&](std::string_view chunk) {
                out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                bytes += chunk.size();
                write_failed = !out.good();
                return !write_failed;
            }};
        auto result = http::stream(req, {.head_timeout = left, .total_timeout = left}, handlers);
        out.close();
        // The status is judged before the transfer's own result, because turning the body down in
        // the handler can itself end the transfer early; a redirect must still be followed then.
        if (status >= 300 && status <= 399 && location) {
            fs::remove(part, ec);
            auto next = http::resolve_url(hop, *location);
            // The count starts at 0, so a redirect in answer to the tenth request (hops = 9) ends
            // the download.
            if (!next || hops + 1 >= kMaxHops) return std::unexpected(fmt::format("[error] 下载请求失败: 重定向过多或无效: {}", http::redact_url(hop)));
            hop = *next;
            continue;
        }
        // A 3xx without a location ends here as an error. Status 0 means no answer's head arrived,
        // which is left to the result check below.
        if (status != 0 && (status < 200 || status > 299)) {
            fs::remove(part, ec);
            return std::unexpected(fmt::format("[error] 下载 HTTP {}: {}", status, http::redact_url(url)));
        }
        if (write_failed) {
            fs::remove(part, ec);
            return std::unexpected(std::string("[error] 写文件失败: 写入中断"));
        }
        if (!result) {
            fs::remove(part, ec);
            return std::unexpected(fmt::format("[error] {}: {}", status ? "读响应体失败" : "下载请求失败", result.error().message));
        }
        std::string name = disposition ? disposition_file_name(*disposition).value_or("") : std::string();
        // The address used is that of the last hop, so after redirects the name comes from where
        // the file was really served.
        if (name.empty()) name = download_file_name("", hop);
        // An existing file is kept: the new one takes the next free number.
        auto target = numbered_target(folder, name);
        fs::rename(part, target, ec);
        if (ec) {
            fs::remove(part, ec);
            return std::unexpected("[error] 写文件失败: " + ec.message());
        }
        auto canonical = fs::weakly_canonical(target, ec);
        // Reports the address first asked for, not the last hop's, and the plain target path when
        // it cannot be made canonical.
        return nlohmann::json{{"ok", true}, {"url", url}, {"file", ec ? target.string() : canonical.string()}, {"downloadPath", folder.string()},
                              {"bytes", bytes}};
    }
}

}  // namespace tarnlex::browser
