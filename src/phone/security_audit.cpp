/*
 * Builds the gateway's self-check: seven judged items with a tally and an overall level, plus a
 * sorted list of the machine's own addresses. run_security_audit copies the gateway's state once
 * under its lock, then hands that copy, the database, the public URL and the environment's clock
 * and probe to one helper per topic, so no helper touches the live state. The helpers report
 * trouble as an item's level instead of failing the audit. The address list is a separate path:
 * list_local_addresses gathers interface addresses, and classify_addresses drops, labels and
 * orders them. Field tables beside each record type feed the shared JSON conversion.
 */
#include "phone/security_audit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <future>

#include "core/local_time.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "database/database.h"
#include "http/host_scope.h"
#include "phone/audit.h"
#include "phone/devices.h"
#include "phone/gateway.h"

namespace tarnlex::phone {
namespace {

// Used both to read the audit rows' stamps and to write the report's generated_at, so a change
// here must also fit the rows already stored.
constexpr const char* kTimestampFormat = "%Y-%m-%d %H:%M:%S";
// Longest wait of one loopback probe. Its count goes straight to poll, which takes milliseconds,
// so the unit must stay milliseconds.
constexpr std::chrono::milliseconds kProbeTimeout{150};
// Searched in this order as substrings of the lower-cased token, so entries must be lower case
// themselves. The first hit is the one named in the message.
constexpr std::array<std::string_view, 9> kWeakTokenWords = {"test", "demo", "example", "default", "12345",
                                                             "password", "admin", "testtoken", "changeme"};

// What a running gateway looks like to the audit, copied under the state's lock.
struct GatewaySnapshot {
    // Shown to the user in running_item; bind_item is given bound_address instead, so the two may
    // be spelled differently.
    std::string host;
    std::string bound_address;
    std::uint16_t port = 0;
    // The legacy static token. When it is set, auth_item can only warn or fail, however many
    // devices are paired.
    std::optional<std::string> token;
};

// None means no gateway is running. The lock is held only while the fields are copied, so the
// database queries and port probes that follow never keep other users of the state waiting.
std::optional<GatewaySnapshot> snapshot(RemoteServerState& state) {
    std::lock_guard lock(state.mutex);
    if (!state.gateway) return std::nullopt;
    // The port the listener really has: for a requested 0 it is the system's choice.
    return GatewaySnapshot{state.gateway->host, state.gateway->bound_address, state.gateway->bound_port, state.gateway->token};
}

// The level must be spelled exactly "pass", "warn", "fail" or "info": run_security_audit tallies
// by comparing these strings, and a misspelt one would silently count nowhere.
SecurityCheckItem item(std::string id, std::string title, std::string level, std::string summary,
                       std::optional<std::string> detail = std::nullopt) {
    return {std::move(id), std::move(title), std::move(level), std::move(summary), std::move(detail)};
}

// Informational in both cases, so a stopped gateway by itself never lowers the overall level.
SecurityCheckItem running_item(const std::optional<GatewaySnapshot>& gw) {
    const auto title = core::say("phone.check.running", "远程网关运行状态");
    if (!gw)
        return item("running", title, "info", core::say("phone.check.stopped", "未运行"),
                    core::say("phone.check.stopped_detail", "网关停止时下方部分检查（如端口冲突）会被跳过。"));
    return item("running", title, "info",
                core::say("phone.check.running_at", "运行中 ({host}:{port})", {gw->host, std::to_string(gw->port)}));
}

// Counts only devices whose status is "active". A missing database or a failed query gives 0,
// which auth_item treats the same as no paired device.
std::size_t active_devices(database::Database* db) {
    if (!db) return 0;
    auto devices = list_devices(*db);
    if (!devices) return 0;
    return static_cast<std::size_t>(std::count_if(devices->begin(), devices->end(), [](const PairedDevice& d) { return d.status == "active"; }));
}

// Judged in order of precedence: stopped gateway, then legacy token, then paired devices. The
// token comes first because its presence decides the level even when devices are paired.
SecurityCheckItem auth_item(const std::optional<GatewaySnapshot>& gw, database::Database* db) {
    const auto title = core::say("phone.check.auth", "鉴权配置");
    if (!gw)
        return item("auth", title, "info", core::say("phone.check.gateway_stopped", "网关未运行"),
                    core::say("phone.check.auth_stopped_detail", "启动后再次自检以验证 token / 设备配对状态。"));
    const std::size_t n = active_devices(db);
    if (gw->token) {
        // Lower-casing makes the search ignore ASCII case: "MyDemo-9" becomes "mydemo-9", contains
        // "demo" and fails. Only the matched word goes into the message, not the token.
        const std::string lower = core::ascii_lower(*gw->token);
        for (auto word : kWeakTokenWords)
            if (lower.find(word) != std::string::npos)
                return item(
                    "auth", title, "fail",
                    core::say("phone.check.weak_token", "legacy token 含弱关键词 '{word}'", {word}),
                    core::say("phone.check.weak_token_detail",
                              "检测到旧版静态 token，且为测试值。建议停止网关→重启后清掉 token，改用配对协议。"));
        return item(
            "auth", title, "warn",
            core::say("phone.check.legacy_and_paired", "legacy 静态 token + {count} 台已配对", {std::to_string(n)}),
            core::say("phone.check.legacy_and_paired_detail",
                      "当前同时启用 legacy 静态 token 和配对协议。新设计推荐只用配对协议（per-device、可吊销）。"));
    }
    if (n > 0)
        return item("auth", title, "pass",
                    core::say("phone.check.paired", "{count} 台已配对设备（per-device token）", {std::to_string(n)}));
    return item(
        "auth", title, "warn", core::say("phone.check.none_paired", "暂无已配对设备"),
        core::say("phone.check.none_paired_detail",
                  "网关已启动但没任何设备配对，所有保护接口都会返回 401。点下方「开始配对」加第一台手机。"));
}

// Looks only at the configured text, so it gives a verdict with the gateway stopped too. Nothing
// is connected to and no certificate is examined.
SecurityCheckItem tls_item(std::string_view public_url) {
    const std::string url = core::ascii_lower(core::trim_unicode(public_url));
    const auto title = core::say("phone.check.tls", "公网传输加密");
    if (url.empty())
        return item("tls", title, "warn", core::say("phone.check.no_public_url", "未填写 publicUrl"),
                    core::say("phone.check.no_public_url_detail", "移动端无法生成正确的连接配置。"));
    // Only these two prefixes pass. Any other non-empty text fails, including a bare host name
    // without a scheme.
    if (url.starts_with("https://") || url.starts_with("wss://"))
        return item("tls", title, "pass", core::say("phone.check.tls_on", "publicUrl 使用 HTTPS / WSS"));
    return item(
        "tls", title, "fail", core::say("phone.check.tls_off", "publicUrl 未走 TLS"),
        core::say(
            "phone.check.tls_off_detail",
            "移动端 fetch / WebSocket 会用明文，Token 与 PTY 内容会被中间人窃取。请改成 https:// (frp 边缘 TLS)。"));
}

// Rows with one of `actions` stamped strictly later than `since`; the query's error otherwise.
Result<std::size_t> recent_rows(database::Database* db, std::int64_t newest, std::initializer_list<std::string_view> actions,
                                std::time_t since) {
    // An absent database is reported as an error and not as zero rows; otherwise both callers
    // would show a pass for something they could not look up.
    if (!db) return std::unexpected(database::not_initialized());
    // The count covers only the rows this call returns, so `newest` has to stay well above the
    // highest threshold a caller compares with: failures_item asks for 1000 and fails at 50.
    auto rows = TRY(core::as_result(list_audit_rows(*db, newest)));
    std::size_t n = 0;
    for (const auto& row : rows) {
        if (std::find(actions.begin(), actions.end(), row.action) == actions.end()) continue;
        // A stamp that does not name exactly one instant is passed over. That includes wall times
        // in the hour that repeats when clocks go back.
        const auto when = parse_local_timestamp(row.ts);
        if (when && *when > since) ++n;
    }
    return n;
}

// Lockouts count here together with plain failures. The levels by count are 0 to 4 pass, 5 to 49
// warn, 50 and more fail.
SecurityCheckItem failures_item(database::Database* db, std::time_t now) {
    const auto title = core::say("phone.check.failures", "近 24h 鉴权异常");
    // The window is 86400 seconds with an open edge: a row stamped exactly 24 hours before `now`
    // is left out, one a second younger is counted.
    auto n = recent_rows(db, 1000, {"auth_failure", "auth_lockout"}, now - 24 * 3600);
    // An unanswered query warns, so a broken database never looks like a quiet day.
    if (!n)
        return item("auth_failures", title, "warn", core::say("phone.check.query_failed", "查询失败"),
                    core::say("phone.check.db_error", "DB 错误: {reason}", {n.error().display()}));
    const auto count = std::to_string(*n);
    const auto times = core::say("phone.check.times", "{count} 次", {count});
    // The higher threshold must be tested first; with the order reversed, 60 failures would stop
    // at the warning.
    if (*n >= 50)
        return item(
            "auth_failures", title, "fail", times,
            core::say("phone.check.many_failures",
                      "24h 内 {count} 次鉴权异常，疑似正在被扫描或暴力破解。请重置 Token、检查 frp 配置。", {count}));
    if (*n >= 5)
        return item(
            "auth_failures", title, "warn", times,
            core::say("phone.check.some_failures",
                      "24h 内 {count} 次鉴权异常。少量失败常见（手机端 token 配错），但若持续上升需注意。", {count}));
    return item("auth_failures", title, "pass", times);
}

// Same counting as failures_item over the last 300 seconds and for lockouts alone. There is no
// warning step by count: a single lockout already fails, and only a failed query warns.
SecurityCheckItem lockouts_item(database::Database* db, std::time_t now) {
    const auto title = core::say("phone.check.lockouts", "近 5 分钟熔断");
    auto n = recent_rows(db, 200, {"auth_lockout"}, now - 300);
    if (!n) return item("active_lockouts", title, "warn", core::say("phone.check.query_failed", "查询失败"));
    if (*n > 0)
        return item(
            "active_lockouts", title, "fail",
            core::say("phone.check.locked", "{count} 次锁定触发", {std::to_string(*n)}),
            core::say("phone.check.locked_detail",
                      "正在被持续试探。建议立刻在托盘里点「远程访问 → 紧急停止远程访问」，重置 Token 后再启动。"));
    return item("active_lockouts", title, "pass", core::say("phone.check.no_lockouts", "无活动锁定"));
}

// Up to two open ports warn and three or more fail. With no gateway running, the whole table is
// probed.
SecurityCheckItem port_scan_item(const std::optional<GatewaySnapshot>& gw, const PortProbe& probe) {
    // All probes at once, so the scan lasts one time-out; collected in table order.
    std::vector<std::pair<const ProbedPort*, std::future<bool>>> probes;
    for (const auto& row : kProbedPorts) {
        // The gateway's own listener would otherwise be reported as another service. The port
        // compared is the one really bound, so this also holds when port 0 was requested.
        if (gw && row.port == gw->port) continue;
        // Each probe runs on a thread of its own, so `probe` must bear being called concurrently.
        // Capturing it by reference is sound because a future from std::async waits for its task
        // when destroyed, so no task outlives this function. The port is copied into the task.
        probes.emplace_back(&row, std::async(std::launch::async, [&probe, port = row.port] {
                                try {
                                    return probe(port);
                                } catch (...) {
                                    return false;  // a failed probe is a port nobody listens on
                                }
                            }));
    }
    std::vector<std::string> open;
    for (auto& [row, listening] : probes)
        if (listening.get()) open.push_back(fmt::format("{} ({})", row->port, row->label));
    const std::string list = fmt::format("{}", fmt::join(open, ", "));
    const auto title = core::say("phone.check.ports", "端口扫描");
    if (open.empty())
        return item("port_scan", title, "pass", core::say("phone.check.no_ports", "未发现其他常见服务监听"),
                    core::say("phone.check.no_ports_detail", "已扫描 14 个常见开发/数据库端口（不含远程网关自身）。"));
    const auto count = std::to_string(open.size());
    if (open.size() <= 2)
        return item(
            "port_scan", title, "warn", core::say("phone.check.few_ports", "{count} 个其他服务正在监听", {count}),
            core::say(
                "phone.check.few_ports_detail",
                "本机这些端口在监听: {ports}\n若远程网关绑 0.0.0.0 且这些服务也绑 "
                "0.0.0.0，它们也会随你的反向代理一同对外暴露。\n建议关闭不需要的 dev server 或将它们绑到 127.0.0.1。",
                {list}));
    return item(
        "port_scan", title, "fail", core::say("phone.check.many_ports", "{count} 个其他服务在监听", {count}),
        core::say("phone.check.many_ports_detail",
                  "本机这些端口在监听: {ports}\n数量较多，请逐个确认是否需要。开发期间常见但不建议在公网暴露环境保留。",
                  {list}));
}

bool in_v4(std::uint32_t addr, std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (addr & mask) == (net & mask);
}

// Gives host byte order, the form in_v4 compares. Each part is widened before the shift, as a
// promoted int could overflow its sign bit when shifted by 24.
constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

// Lower comes first in the address list. These five pairs are exactly what classify produces, so a
// new scope there needs a rank here or it sinks to the end with 9.
int rank(const LocalAddressEntry& e) {
    if (e.scope == "private" && e.family == "ipv4") return 0;
    if (e.scope == "private" && e.family == "ipv6") return 1;
    if (e.scope == "public" && e.family == "ipv6") return 2;
    if (e.scope == "cgnat" && e.family == "ipv4") return 3;
    if (e.scope == "public" && e.family == "ipv4") return 4;
    return 9;
}

// None for text that is no IP address and for loopback and link-local addresses, which are left
// out of the list. The ranges are tested from special to general, and whatever matches none is
// called public.
std::optional<LocalAddressEntry> classify(const std::string& interface, const std::string& ip) {
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
        // inet_pton writes network byte order; without the conversion the comparisons with v4()
        // would fail on little-endian machines.
        const std::uint32_t a = ntohl(a4.s_addr);
        if (in_v4(a, v4(127, 0, 0, 0), 8) || in_v4(a, v4(169, 254, 0, 0), 16)) return std::nullopt;
        if (in_v4(a, v4(10, 0, 0, 0), 8) || in_v4(a, v4(172, 16, 0, 0), 12) || in_v4(a, v4(192, 168, 0, 0), 16))
            return LocalAddressEntry{interface, ip, "ipv4", "private",
                                     core::say("phone.address.lan_v4", "局域网 IPv4（同 Wi-Fi 直连）")};
        if (in_v4(a, v4(100, 64, 0, 0), 10))
            return LocalAddressEntry{
                interface, ip, "ipv4", "cgnat",
                core::say("phone.address.cgnat",
                          "自定义网络段 ⚠️（仅当对端接入同一网络时可达，不通用）")};
        return LocalAddressEntry{
            interface, ip, "ipv4", "public",
            core::say("phone.address.public_v4", "公网 IPv4 ⚠️（无 NAT 保护，请确认防火墙配置）")};
    }
    if (::inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return std::nullopt;
    const auto* b = a6.s6_addr;
    // The second test is fe80::/10: the first byte is fe and the top two bits of the next are 10,
    // so fe80 through febf match.
    if (IN6_IS_ADDR_LOOPBACK(&a6) || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)) return std::nullopt;
    // Masking off the lowest bit lets both fc and fd through, which together make up fc00::/7.
    if ((b[0] & 0xfe) == 0xfc)
        return LocalAddressEntry{interface, ip, "ipv6", "private",
                                 core::say("phone.address.lan_v6", "局域网 IPv6（fc00::/7）")};
    return LocalAddressEntry{
        interface, ip, "ipv6", "public",
        core::say("phone.address.public_v6", "公网 IPv6 ⚠️（路由可达，建议防火墙双重保护）")};
}

}  // namespace

// port_scan_item's text for a clean scan states the number 14, the count of these rows, so adding
// or removing a row means changing that text and its translations. Results are listed in this
// order.
const std::vector<ProbedPort> kProbedPorts = {
    {1420, "Tauri dev (vite)"},   {3000, "Next.js / Node"},  {3306, "MySQL"},         {5000, "Flask / SimpleHTTP"},
    {5173, "Vite"},               {5432, "PostgreSQL"},      {5500, "Live Server"},   {5900, "VNC"},
    {6379, "Redis"},              {8000, "Django / 通用"},   {8080, "通用 HTTP"},     {8443, "通用 HTTPS"},
    {9000, "PHP-FPM / SonarQube"}, {27017, "MongoDB"},
};

// True only when something accepts a TCP connection on 127.0.0.1. A socket that cannot be made, a
// refusal and a time-out all give false.
bool probe_loopback_port(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a non-blocking socket connect may succeed at once or report EINPROGRESS; any other error
    // means the port is closed and skips the wait.
    bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (!open && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(kProbeTimeout.count())) == 1) {
            // poll also wakes for a refused connection, so readiness alone proves nothing.
            // SO_ERROR holds the outcome of the connect: 0 when it was established.
            int err = 0;
            socklen_t len = sizeof err;
            open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return open;
}

std::optional<std::time_t> parse_local_timestamp(std::string_view text) {
    std::tm parsed{};
    // strptime needs a terminated string, which a string_view does not promise. `end` points into
    // this copy, so it must outlive the check below.
    const std::string owned(text);
    const char* end = ::strptime(owned.c_str(), kTimestampFormat, &parsed);
    // The whole text must be used up: a stamp with fractions of a second or a zone suffix is
    // refused.
    if (!end || *end != '\0') return std::nullopt;
    // Ask for the wall time once as standard and once as daylight time; a real local time is
    // exactly one instant that reads back as the same wall time.
    std::optional<std::time_t> found;
    for (int dst : {0, 1}) {
        std::tm probe = parsed;
        // mktime normalizes its argument in place, so each round works on a fresh copy and
        // `parsed` stays as the reference to compare with.
        probe.tm_isdst = dst;
        const std::time_t t = std::mktime(&probe);
        if (t == static_cast<std::time_t>(-1)) continue;
        std::tm back{};
        if (!::localtime_r(&t, &back)) continue;
        // Catches dates that mktime silently rolls over: 2024-02-31 comes back as March 2 and is
        // dropped. A wall time skipped when clocks go forward also reads back shifted in both
        // rounds, so the result is none.
        if (back.tm_year != parsed.tm_year || back.tm_mon != parsed.tm_mon || back.tm_mday != parsed.tm_mday ||
            back.tm_hour != parsed.tm_hour || back.tm_min != parsed.tm_min || back.tm_sec != parsed.tm_sec)
            continue;
        // When clocks go back, a repeated 02:30 gives two instants an hour apart that both read
        // back correctly; no choice is made between them. Outside such an hour the rounds cannot
        // disagree.
        if (found && *found != t) return std::nullopt;  // the wall time occurs twice
        found = t;
    }
    return found;
}

// None stands for a stopped gateway. Loopback passes, an unspecified address warns, and any other
// address is only informational, since how far it reaches is not judged here.
SecurityCheckItem bind_item(const std::optional<std::string>& running_host) {
    const auto title = core::say("phone.check.bind", "监听地址");
    if (!running_host) return item("bind", title, "info", core::say("phone.check.gateway_stopped", "网关未运行"));
    const std::string& host = *running_host;
    const auto scope = http::host_scope(host);
    if (scope == http::HostScope::Loopback)
        return item(
            "bind", title, "pass", core::say("phone.check.loopback_only", "仅本机监听 (127.0.0.1)"),
            core::say("phone.check.loopback_only_detail",
                      "本机反向代理（frp / cloudflared / nginx 等）仍能正常转发；局域网直连会被拒绝，攻击面最小。"));
    // "::" is bound dual-stack: every interface of both families, as "0.0.0.0" and more.
    if (scope == http::HostScope::Unspecified)
        return item("bind", title, "warn", core::say("phone.check.all_interfaces", "0.0.0.0 — 局域网内任意机器可直连"),
                    core::say("phone.check.all_interfaces_detail",
                              "若你只用本机反代到公网，无需局域网直连，建议在远程访问设置改绑 127.0.0.1。"));
    return item("bind", title, "info", core::say("phone.check.one_address", "绑特定 IP: {host}", {host}));
}

// The items appear in the report in the order they are pushed. A stopped gateway turns the
// running, auth and bind items into information, while the URL, database and port checks are still
// made.
SecurityAuditReport run_security_audit(RemoteServerState& state, database::Database* db, std::string_view public_url,
                                       const AuditEnvironment& env) {
    const auto gw = snapshot(state);
    SecurityAuditReport report;
    report.items.push_back(running_item(gw));
    report.items.push_back(auth_item(gw, db));
    // The address really listened on is judged: a name or another spelling may stand for any.
    report.items.push_back(bind_item(gw ? std::optional<std::string>(gw->bound_address) : std::nullopt));
    report.items.push_back(tls_item(public_url));
    // Both time windows and generated_at use the same env.now, so the report describes a single
    // moment however long the port scan takes.
    report.items.push_back(failures_item(db, env.now));
    report.items.push_back(lockouts_item(db, env.now));
    report.items.push_back(port_scan_item(gw, env.probe));
    for (const auto& i : report.items) {
        if (i.level == "pass") ++report.summary.pass;
        if (i.level == "warn") ++report.summary.warn;
        if (i.level == "fail") ++report.summary.fail;
    }
    // The worst level present wins, and "info" is neither tallied nor considered: three info,
    // three pass and one warn give "warn".
    report.overall = report.summary.fail > 0 ? "fail" : report.summary.warn > 0 ? "warn" : "pass";
    report.generated_at = core::local_time_text(env.now, kTimestampFormat);
    return report;
}

// The pointer is never read; its type alone selects the overload. A member added to the record has
// to be listed here as well to be part of its field table.
constexpr auto fields_of(const SecurityCheckItem*) {
    using I = SecurityCheckItem;
    return std::tuple{core::field("id", &I::id), core::field("title", &I::title), core::field("level", &I::level),
                      core::field("summary", &I::summary), core::field("detail", &I::detail)};
}
constexpr auto fields_of(const SecurityAuditTally*) {
    using T = SecurityAuditTally;
    return std::tuple{core::field("pass", &T::pass), core::field("warn", &T::warn), core::field("fail", &T::fail)};
}
constexpr auto fields_of(const SecurityAuditReport*) {
    using R = SecurityAuditReport;
    return std::tuple{core::field("generated_at", &R::generated_at), core::field("overall", &R::overall),
                      core::field("items", &R::items), core::field("summary", &R::summary)};
}
core::RecordType record_type(const SecurityAuditReport*) {
    return core::record_type_of<SecurityAuditReport>("SecurityAuditReport");
}
nlohmann::ordered_json to_json(const SecurityAuditReport& report) { return core::record_json(report); }

// Takes pairs of interface name and address text. An interface with several addresses may appear
// several times, since nothing is merged.
std::vector<LocalAddressEntry> classify_addresses(const std::vector<std::pair<std::string, std::string>>& interface_ips) {
    std::vector<LocalAddressEntry> out;
    for (const auto& [name, ip] : interface_ips)
        if (auto e = classify(name, ip)) out.push_back(std::move(*e));
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return out;
}

// Fails only when the system cannot list the interfaces. A machine with nothing but loopback and
// link-local addresses yields an empty list, not an error.
Fallible<std::vector<LocalAddressEntry>> list_local_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::unexpected(
            core::say("phone.address.unlisted", "枚举本机网卡失败: {reason}", {std::strerror(errno)}));
    std::vector<std::pair<std::string, std::string>> found;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs may return an entry without an address, for instance for an interface that
        // has none configured.
        if (!i->ifa_addr || !i->ifa_name) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
        } else {
            // Other families, such as the link-layer entries Linux adds per interface, carry no IP
            // address.
            continue;
        }
        // Name and text are copied into strings here, so nothing in `found` points into the list
        // once it is freed.
        found.emplace_back(i->ifa_name, text);
    }
    ::freeifaddrs(list);
    return classify_addresses(found);
}

constexpr auto fields_of(const LocalAddressEntry*) {
    using E = LocalAddressEntry;
    return std::tuple{core::field("interface", &E::interface), core::field("ip", &E::ip), core::field("family", &E::family),
                      core::field("scope", &E::scope), core::field("label", &E::label)};
}
core::RecordType record_type(const LocalAddressEntry*) { return core::record_type_of<LocalAddressEntry>("LocalAddressEntry"); }
nlohmann::ordered_json to_json(const LocalAddressEntry& entry) { return core::record_json(entry); }

}  // namespace tarnlex::phone
