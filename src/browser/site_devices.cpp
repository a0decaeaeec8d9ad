/*
 * Decides whether a tab is shown as a phone, once before its page loads and again from the running
 * page. The early guess tries the choice stored for the site, then the owner session's project,
 * then the host name, and sets the tab's mode directly. The later detection scores the page with a
 * script and switches through set_device. Both look the site up under the same key, so a stored
 * "off" stops either one. Until set_device_guess_sources has supplied a database and a project
 * lookup, the guesses pass over those two steps and a site's choice cannot be stored.
 */
#include "browser/site_devices.h"

#include <array>
#include <atomic>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "browser/device_switch.h"
#include "browser/devices.h"
#include "browser/page.h"
#include "browser/tabs.h"
#include "browser/views.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "database/settings.h"
#include "http/client.h"
#include "ipc/events.h"

namespace tarnlex::browser {
namespace {

constexpr std::string_view kSiteLog = "tarnlex_lib::commands::browser";
// With the default pause of 1500 ms, five probes give a slow page at least 7.5 seconds to show
// what it is.
constexpr int kProbes = 5;
constexpr int kPhoneScore = 5;

// Guards g_sources, which detached detection threads read while another thread may replace it.
std::mutex g_sources_mu;
DeviceGuessSources g_sources;
std::atomic<std::int64_t> g_pause_ms{1500};

// Hands out a copy, so the lock is not held during database or project lookups, and the copied
// shared_ptr keeps the database alive until the caller is done.
DeviceGuessSources sources() {
    std::lock_guard lock(g_sources_mu);
    return g_sources;
}

struct Dependency {
    std::string_view pattern, reason;
};
// Patterns are prefixes compared with lower-cased package names, so they must be lower-case
// themselves. Row order is priority: the first row that matches a package gives the reason.
constexpr std::array<Dependency, 18> kMobileDependencies{{
    {"@dcloudio/uni-app", "uni-app"},
    {"@dcloudio/", "uni-app"},
    {"@tarojs/taro", "Taro"},
    {"@tarojs/", "Taro"},
    {"vant", "Vant"},
    {"@vant/", "Vant"},
    {"@nutui/nutui", "NutUI"},
    {"nutui", "NutUI"},
    {"antd-mobile", "Ant Design Mobile"},
    {"react-vant", "React Vant"},
    {"vux", "VUX"},
    {"cube-ui", "Cube UI"},
    {"postcss-px-to-viewport", "移动端 rem/vw 适配"},
    {"postcss-px-to-viewport-8-plugin", "移动端 rem/vw 适配"},
    {"amfe-flexible", "移动端 rem 适配"},
    {"lib-flexible", "移动端 rem 适配"},
    {"vconsole", "vConsole 移动调试"},
    {"eruda", "eruda 移动调试"},
}};
// The trailing dot makes the prefix a whole host label: "m.example.com" matches,
// "music.example.com" does not.
constexpr std::array<std::string_view, 4> kMobileHostPrefixes = {"m.", "h5.", "wap.", "mobile."};

// An absent port is an empty string, and path holds neither query nor fragment. File URLs leave
// host and port empty.
struct SiteParts {
    std::string scheme, host, port, path;
};

// A file URL's path in its percent-encoded form (the path percent-encode set of URLs). Parsed
// here: the client's parser refuses drive-letter paths on this system.
std::optional<SiteParts> file_parts(std::string_view url) {
    // Skips "file:", which the caller has already matched.
    auto rest = url.substr(5);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(slash);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    SiteParts p{"file", "", "", ""};
    // Bytes are read as unsigned so that UTF-8 bytes compare as 0x80 and above and are encoded one
    // by one. "%" itself is left alone, so an already encoded path is not encoded twice. For
    // example, "/D:\my app\i.html" becomes "/D:/my%20app/i.html".
    for (unsigned char c : rest) {
        if (c == '\\') c = '/';
        bool encode = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c == '#' || c == '?';
        if (encode) p.path += fmt::format("%{:02X}", c);
        else p.path.push_back(static_cast<char>(c));
    }
    if (!p.path.starts_with('/')) p.path.insert(0, "/");
    return p;
}

// The parts of an absolute URL after the client's normalisation (scheme lower-case, IDNA host).
std::optional<SiteParts> site_parts(std::string_view raw) {
    auto text = core::trim(raw);
    if (core::ascii_lower(std::string_view(text).substr(0, 5)) == "file:") return file_parts(text);
    auto url = http::normalise_absolute_url(std::string(text));
    if (!url) return std::nullopt;
    auto sep = url->find("://");
    if (sep == std::string::npos) return std::nullopt;
    SiteParts p;
    p.scheme = core::ascii_lower(url->substr(0, sep));
    auto rest = std::string_view(*url).substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    auto tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    p.path = std::string(tail.substr(0, tail.find_first_of("?#")));
    // Credentials are cut off before the port is looked for, so neither a name nor a password ends
    // up in a stored key.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    auto colon = authority.rfind(':');
    auto bracket = authority.rfind(']');
    // A colon inside IPv6 brackets is no port separator: "[::1]" keeps its last colon, while
    // "[::1]:8080" splits off 8080.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        p.port = std::string(authority.substr(colon + 1));
        authority = authority.substr(0, colon);
    }
    p.host = core::ascii_lower(authority);
    return p;
}

std::optional<std::string> remembered_device(const std::string& url) {
    auto key = pref_key(url);
    auto db = sources().db;
    if (!key || !db) return std::nullopt;
    return device_pref_for(*db, *key);
}

std::optional<nlohmann::json> read_json_file(const std::filesystem::path& file) {
    auto text = core::read_file(file);
    if (!text) return std::nullopt;
    auto value = core::parse_json(*text);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace

// Blocks the calling thread while it sleeps between probes. The tab can change during each wait,
// so its state is read again after every sleep and once more just before switching.
void mobile_autodetect(const std::string& label) {
    if (tab_device_mode(label) || is_explicit_desktop(label)) return;
    for (int probe = 0; probe < kProbes; ++probe) {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms.load()));
        if (tab_device_mode(label) || !view_alive(label)) return;
        // The user may have turned emulation off while this task waited.
        if (is_explicit_desktop(label)) return;
        auto scored = cdp_eval_json(label, mobile_score_script());
        // A failed evaluation uses up one probe but does not end the detection.
        if (!scored) continue;
        auto score = scored->is_object() ? scored->value("score", nlohmann::json()) : nlohmann::json();
        if (score.is_number_integer() && score.get<std::int64_t>() >= kPhoneScore) {
            auto why = scored->value("why", nlohmann::json());
            std::string reason = why.is_string() ? why.get<std::string>() : "移动端特征";
            auto url = find_embed_panel(label).value_or("");
            // The site's choice is looked up only once the score is high enough; a remembered
            // "off" then outweighs the score.
            if (auto remembered = remembered_device(url); remembered && is_device_off(*remembered)) return;
            if (is_explicit_desktop(label) || tab_device_mode(label)) return;
            SetDeviceRequest r;
            r.label = label;
            r.device = std::string(kPhoneDeviceId);
            r.reload = true;
            auto switched = set_device(r);
            if (!switched) {
                core::log::warn(kSiteLog, "[browser] 自动切换手机画幅失败 {}: {}", label, switched.error());
                return;
            }
            // Dereferenced below without a check, so the presets must contain kPhoneDeviceId.
            auto phone = device_preset(kPhoneDeviceId);
            core::log::info(kSiteLog, "[browser] 后验判定移动端（{}）→ {} 已自动切 {}", reason, label, phone->label);
            ipc::emit(kDeviceAutoAppliedEvent,
                      {{"childLabel", label}, {"url", url}, {"device", phone->id}, {"deviceLabel", phone->label}, {"reason", reason}});
            return;
        }
        auto ready = scored->is_object() ? scored->value("ready", nlohmann::json()) : nlohmann::json();
        // A fully loaded page that scored too low is settled as not a phone page. While it is
        // still loading, or when the script reports "error", the next probe tries again.
        if (ready == "complete") return;
    }
}

std::optional<std::string> pref_key(std::string_view url) {
    auto p = site_parts(url);
    if (!p) return std::nullopt;
    if (p->scheme == "http" || p->scheme == "https") {
        if (p->host.empty()) return std::nullopt;
        bool default_port = p->port.empty() || (p->scheme == "http" && p->port == "80") || (p->scheme == "https" && p->port == "443");
        return default_port ? fmt::format("{}://{}", p->scheme, p->host) : fmt::format("{}://{}:{}", p->scheme, p->host, p->port);
    }
    if (p->scheme == "file") {
        auto folder = p->path.substr(0, p->path.rfind('/') + 1);
        if (folder.empty()) return std::nullopt;
        // The drive letter is lower-cased so that "C:" and "c:" lead to the same key; the rest of
        // the path keeps its case.
        if (folder.size() >= 3 && folder[0] == '/' && std::isalpha(static_cast<unsigned char>(folder[1])) && folder[2] == ':')
            folder[1] = static_cast<char>(std::tolower(static_cast<unsigned char>(folder[1])));
        return "file://" + folder;
    }
    return std::nullopt;
}

void set_device_guess_sources(DeviceGuessSources s) {
    std::lock_guard lock(g_sources_mu);
    g_sources = std::move(s);
}

namespace {
// An absent or empty setting, text that does not parse and JSON that is no object all read as an
// empty object, so callers can search the result without further checks.
nlohmann::json stored_prefs(database::Database& db) {
    auto text = database::get_setting(db, db.read(), kDevicePrefsSetting);
    if (!text || !*text) return nlohmann::json::object();
    auto value = core::parse_json(**text);
    return value.is_object() ? value : nlohmann::json::object();
}
}  // namespace

std::optional<std::string> device_pref_for(database::Database& db, std::string_view key) {
    auto prefs = stored_prefs(db);
    auto it = prefs.find(key);
    if (it == prefs.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Fallible<void> set_device_pref(const std::string& url, const std::string& device) {
    auto key = pref_key(url);
    // Tested before the database, so a URL without a site succeeds even when no database is set.
    if (!key) return {};
    auto db = sources().db;
    if (!db) return std::unexpected(core::say("browser.no_state", "应用状态不可用"));
    auto prefs = stored_prefs(*db);
    // Trimming only decides whether the choice is blank; the device word itself is stored as
    // given.
    bool clear = core::trim(device).empty();
    if (clear) prefs.erase(*key);
    else prefs[*key] = device;
    if (auto written = database::set_setting(*db, db->main(), kDevicePrefsSetting, prefs.dump()); !written)
        return std::unexpected(core::say("browser.site_pref_unsaved", "保存站点设备偏好失败: {reason}", {written.error().display()}));
    core::log::info(kSiteLog, "[browser] 站点设备偏好 {} → {}", *key, clear ? std::string("(清除)") : device);
    return {};
}

std::optional<std::string> mobile_project_reason(const std::filesystem::path& project) {
    std::error_code ec;
    // Both files must exist. The error_code overload makes an unreadable path count as absent
    // instead of throwing.
    if (std::filesystem::exists(project / "src" / "manifest.json", ec) && std::filesystem::exists(project / "src" / "pages.json", ec))
        return "uni-app";
    auto package = read_json_file(project / "package.json");
    if (!package || !package->is_object()) return std::nullopt;
    std::vector<std::string> names;
    for (const char* group : {"dependencies", "devDependencies"}) {
        auto it = package->find(group);
        if (it == package->end() || !it->is_object()) continue;
        for (const auto& [name, _] : it->items()) names.push_back(core::ascii_lower(name));
    }
    // The table is the outer loop, so its order decides and not the order in package.json: a
    // project with both "vconsole" and "vant" answers "Vant".
    for (const auto& row : kMobileDependencies)
        for (const auto& name : names)
            if (std::string_view(name).starts_with(row.pattern)) return std::string(row.reason);
    return std::nullopt;
}

std::optional<std::string> mobile_first_guess(const std::string& label, const std::string& url,
                                              const std::optional<std::string>& owner_session_id) {
    if (core::trim(url).empty() || tab_device_mode(label) || is_explicit_desktop(label)) return std::nullopt;
    // Sets the tab's mode as well as passing the reason through, so returning decide(...) both
    // applies and reports the guess.
    auto decide = [&](DeviceMode mode, std::string reason) {
        core::log::info(kSiteLog, "[browser] 先验判定移动端（{}）→ {} 以 {} 画幅打开", reason, label, mode.label);
        set_tab_device_mode(label, std::move(mode));
        return reason;
    };
    if (auto remembered = remembered_device(url)) {
        // Ends the guess here, so neither the project nor the host name can override a remembered
        // "off". A remembered word that names no known device falls through to them instead.
        if (is_device_off(*remembered)) return std::nullopt;
        if (auto mode = device_mode_of(*remembered)) return decide(*mode, "此站的记忆选择");
    }
    auto phone = *device_mode_of(kPhoneDeviceId);
    auto src = sources();
    if (owner_session_id && src.project_of) {
        if (auto project = src.project_of(*owner_session_id))
            if (auto reason = mobile_project_reason(*project)) return decide(phone, *reason);
    }
    if (auto p = site_parts(url); p && !p->host.empty())
        for (auto prefix : kMobileHostPrefixes)
            if (std::string_view(p->host).starts_with(prefix)) return decide(phone, "移动站点域名 " + p->host);
    return std::nullopt;
}

// The thread gets its own copy of the label and nothing joins it, so the caller's string may go at
// once.
void start_mobile_autodetect(const std::string& label) { std::thread(mobile_autodetect, label).detach(); }

// Read anew before each sleep, so a detection already running picks it up from its next pause.
void set_autodetect_pause(std::chrono::milliseconds pause) { g_pause_ms = pause.count(); }

// A uni-app or Taro marker reaches 5 alone, while a component library's 4 needs another sign. Vant
// classes (4) with a device-width viewport (2) that forbids zooming (1) make 7; an admin sidebar
// on the same page takes off 5 and leaves 2, below the threshold. Exceptions are caught, so a page
// that breaks the script still yields an object with score 0.
std::string_view mobile_score_script() {
    static constexpr std::string_view kScript = R"JS((()=>{try{
let score=0;const why=[];const q=s=>document.querySelector(s);
const cls=p=>q('[class^="'+p+'"],[class*=" '+p+'"]');
if(window.__uniConfig||q('uni-app,uni-page,uni-view')){score+=5;why.push('uni-app');}
if(window.Taro||q('taro-view-core,taro-text-core')){score+=5;why.push('Taro');}
if(cls('van-')){score+=4;why.push('Vant');}
if(cls('nut-')){score+=4;why.push('NutUI');}
if(cls('adm-')){score+=4;why.push('Ant Design Mobile');}
const vp=q('meta[name="viewport"]');const c=vp?(vp.getAttribute('content')||''):'';
if(/width\s*=\s*device-width/i.test(c)){score+=2;why.push('viewport');if(/user-scalable\s*=\s*no|maximum-scale\s*=\s*1/i.test(c))score+=1;}
if(q('meta[name="apple-mobile-web-app-capable"]')){score+=2;why.push('apple-mobile-web-app');}
if(window.vConsole||q('#__vconsole')){score+=2;why.push('vConsole');}
if(q('.ant-layout-sider,.el-aside,.el-menu--vertical,.ant-table-thead,.arco-layout-sider')){score-=5;why.push('PC后台特征');}
if(document.body&&document.body.scrollWidth>1100){score-=2;why.push('宽内容');}
return {score,why:why.join('/'),ready:document.readyState};
}catch(e){return {score:0,why:'probe-error',ready:'error'};}})())JS";
    return kScript;
}

}  // namespace tarnlex::browser
