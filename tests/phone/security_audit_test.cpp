// The self-check's seven items on a real database and gateway, its local-time reading of audit
// rows, the address classes and ranks; and, in a private network namespace of its own, the real
// port probes and the machine's addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <set>

#include "core/child_process.h"
#include "core/local_time.h"
#include "phone/fixture.h"
#include "phone/security_audit.h"
#include "support/db_probe.h"

using namespace tarnlex;
using namespace tarnlex::phone;
using namespace tarnlex::phone_test;

namespace {

PortProbe listening_on(std::set<std::uint16_t> ports) {
    return [ports](std::uint16_t p) { return ports.contains(p); };
}

AuditEnvironment quiet_at(std::time_t now) { return {now, listening_on({})}; }

std::string levels(const SecurityAuditReport& r) {
    std::string out;
    for (const auto& i : r.items) out += (out.empty() ? "" : " ") + i.id + "=" + i.level;
    return out;
}

const SecurityCheckItem& item(const SecurityAuditReport& r, std::string_view id) {
    for (const auto& i : r.items)
        if (i.id == id) return i;
    static const SecurityCheckItem none;
    ADD_FAILURE() << "no item " << id;
    return none;
}

// Audit rows stamped `ago` seconds before `now`, in local time as the writer stamps them.
void add_rows(database::Database& db, int count, const std::string& action, std::time_t now, int ago) {
    const std::string ts = core::local_time_text(now - ago, "%Y-%m-%d %H:%M:%S");
    for (int i = 0; i < count; ++i)
        tarnlex::testing::exec_sql(db, fmt::format("INSERT INTO remote_audit_log (ts, ip, action, status) VALUES ('{}', '1.2.3.4', '{}', 'error')",
                                          ts, action));
}

TEST(PhoneSecurityAudit, StoppedGatewayWithTlsPassesFourAndKeepsTheReportShape) {
    Gateway gw;
    const std::time_t now = std::time(nullptr);
    auto report = run_security_audit(gw.state, gw.db.get(), "https://phone.example", quiet_at(now));
    EXPECT_EQ(levels(report),
              "running=info auth=info bind=info tls=pass auth_failures=pass active_lockouts=pass port_scan=pass");
    EXPECT_EQ(report.overall, "pass");
    const auto json = to_json(report);
    EXPECT_EQ(json["summary"].dump(), R"({"pass":4,"warn":0,"fail":0})");
    EXPECT_EQ(json["generated_at"], core::local_time_text(now, "%Y-%m-%d %H:%M:%S"));
    std::string keys;
    for (const auto& [k, v] : json.items()) keys += k + " ";
    EXPECT_EQ(keys, "generated_at overall items summary ");
    EXPECT_EQ(json["items"][0].dump(),
              R"({"id":"running","title":"远程网关运行状态","level":"info","summary":"未运行","detail":"网关停止时下方部分检查（如端口冲突）会被跳过。"})");
    EXPECT_EQ(json["items"][2].dump(), R"({"id":"bind","title":"监听地址","level":"info","summary":"网关未运行","detail":null})");
    EXPECT_EQ(json["items"][6]["detail"], "已扫描 14 个常见开发/数据库端口（不含远程网关自身）。");
}

TEST(PhoneSecurityAudit, AuthenticationAndPublicUrl) {
    struct Case {
        std::optional<std::string> token;
        bool paired;
        std::string level, summary;
    };
    const Case cases[] = {
        {"MyTESTadmin", false, "fail", "legacy token 含弱关键词 'test'"},  // first keyword in list order, any case
        {"x-Admin-9", false, "fail", "legacy token 含弱关键词 'admin'"},
        {"k9-long-random", true, "warn", "legacy 静态 token + 1 台已配对"},
        {std::nullopt, false, "warn", "暂无已配对设备"},
        {std::nullopt, true, "pass", "1 台已配对设备（per-device token）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary);
        Gateway gw;
        gw.start(std::nullopt, c.token);
        if (c.paired) gw.pair();
        auto report = run_security_audit(gw.state, gw.db.get(), "", quiet_at(std::time(nullptr)));
        EXPECT_EQ(item(report, "auth").level, c.level);
        EXPECT_EQ(item(report, "auth").summary, c.summary);
        EXPECT_EQ(item(report, "running").summary, fmt::format("运行中 (127.0.0.1:{})", gw.port()));
        EXPECT_EQ(item(report, "bind").level, "pass");
    }
    Gateway gw;
    struct Url {
        std::string url, level;
    };
    for (const Url& u : {Url{"  HTTPS://phone.example  ", "pass"}, Url{"WSS://x", "pass"}, Url{"http://phone.example", "fail"},
                         Url{"phone.example", "fail"}, Url{"   ", "warn"}, Url{"", "warn"}}) {
        auto report = run_security_audit(gw.state, gw.db.get(), u.url, quiet_at(std::time(nullptr)));
        EXPECT_EQ(item(report, "tls").level, u.level) << u.url;
    }
}

TEST(PhoneSecurityAudit, ListenAddresses) {
    struct Case {
        std::optional<std::string> host;
        std::string level, summary;
    };
    const Case cases[] = {
        {std::nullopt, "info", "网关未运行"},
        {"127.0.0.1", "pass", "仅本机监听 (127.0.0.1)"},
        {"localhost", "pass", "仅本机监听 (127.0.0.1)"},
        {"::1", "pass", "仅本机监听 (127.0.0.1)"},
        {"[::1]", "pass", "仅本机监听 (127.0.0.1)"},
        {"0.0.0.0", "warn", "0.0.0.0 — 局域网内任意机器可直连"},
        {"::", "warn", "0.0.0.0 — 局域网内任意机器可直连"},  // bound dual-stack: every interface
        {"[::]", "warn", "0.0.0.0 — 局域网内任意机器可直连"},
        {"192.168.1.5", "info", "绑特定 IP: 192.168.1.5"},
        {"LOCALHOST", "pass", "仅本机监听 (127.0.0.1)"},
        {"127.1", "pass", "仅本机监听 (127.0.0.1)"},
        {"0x7f000001", "pass", "仅本机监听 (127.0.0.1)"},
        {"::ffff:127.0.0.1", "pass", "仅本机监听 (127.0.0.1)"},
        {"0", "warn", "0.0.0.0 — 局域网内任意机器可直连"},
        {"10.0.0.7", "info", "绑特定 IP: 10.0.0.7"},
    };
    for (const auto& c : cases) {
        auto got = bind_item(c.host);
        EXPECT_EQ(got.level, c.level) << c.host.value_or("(stopped)");
        EXPECT_EQ(got.summary, c.summary) << c.host.value_or("(stopped)");
    }
    // A real dual-stack gateway on "::" is rated as every interface.
    Gateway gw;
    gw.start(std::nullopt, std::nullopt, "::");
    EXPECT_EQ(item(run_security_audit(gw.state, gw.db.get(), "", quiet_at(std::time(nullptr))), "bind").level, "warn");
    // The address really listened on is rated, whatever the host was written as.
    Gateway loopback;
    loopback.start(std::nullopt, std::nullopt, "2130706433");
    EXPECT_EQ(item(run_security_audit(loopback.state, loopback.db.get(), "", quiet_at(std::time(nullptr))), "bind").level, "pass");
}

TEST(PhoneSecurityAudit, FailuresAndLockoutsFromTheAuditLog) {
    const std::time_t now = std::time(nullptr);
    struct Case {
        int recent;  // "auth_failure" rows an hour old
        std::string level, summary;
    };
    for (const Case& c : {Case{4, "pass", "4 次"}, Case{49, "warn", "49 次"}, Case{50, "fail", "50 次"}}) {
        Gateway gw;
        add_rows(*gw.db, c.recent, "auth_failure", now, 3600);
        // Never counted: too old, the pairing routes' rows, an unreadable stamp.
        add_rows(*gw.db, 10, "auth_failure", now, 24 * 3600 + 5);
        add_rows(*gw.db, 10, "pair_failure", now, 60);
        tarnlex::testing::exec_sql(*gw.db, "INSERT INTO remote_audit_log (ts, ip, action, status) VALUES ('yesterday', 'x', 'auth_failure', 'error')");
        const auto& got = item(run_security_audit(gw.state, gw.db.get(), "", quiet_at(now)), "auth_failures");
        EXPECT_EQ(got.level, c.level) << c.recent;
        EXPECT_EQ(got.summary, c.summary);
    }
    struct Lockout {
        int ago;
        std::string level, summary;
    };
    for (const Lockout& l : {Lockout{4 * 60, "fail", "1 次锁定触发"}, Lockout{6 * 60, "pass", "无活动锁定"}}) {
        Gateway gw;
        add_rows(*gw.db, 1, "auth_lockout", now, l.ago);
        auto report = run_security_audit(gw.state, gw.db.get(), "", quiet_at(now));
        EXPECT_EQ(item(report, "active_lockouts").level, l.level) << l.ago;
        EXPECT_EQ(item(report, "active_lockouts").summary, l.summary);
        EXPECT_EQ(item(report, "auth_failures").summary, "1 次");  // a lock-out is an authentication failure too
    }
    // Without a database: no devices counted, both log checks unreadable, the audit still answers.
    Gateway gw;
    gw.start(std::nullopt, std::nullopt);
    auto report = run_security_audit(gw.state, nullptr, "https://x", quiet_at(now));
    EXPECT_EQ(item(report, "auth").summary, "暂无已配对设备");
    EXPECT_EQ(item(report, "auth_failures").summary, "查询失败");
    EXPECT_EQ(item(report, "auth_failures").level, "warn");
    EXPECT_TRUE(item(report, "auth_failures").detail.value_or("").starts_with("DB 错误: "));
    EXPECT_EQ(item(report, "active_lockouts").summary, "查询失败");
    EXPECT_FALSE(item(report, "active_lockouts").detail.has_value());
    EXPECT_EQ(report.overall, "warn");
}

TEST(PhoneSecurityAudit, PortScanCountsOtherServicesInTableOrder) {
    Gateway gw;
    struct Case {
        std::set<std::uint16_t> open;
        std::string level, summary, first_line;
    };
    const Case cases[] = {
        {{}, "pass", "未发现其他常见服务监听", "已扫描 14 个常见开发/数据库端口（不含远程网关自身）。"},
        {{3000}, "warn", "1 个其他服务正在监听", "本机这些端口在监听: 3000 (Next.js / Node)"},
        {{27017, 1420}, "warn", "2 个其他服务正在监听", "本机这些端口在监听: 1420 (Tauri dev (vite)), 27017 (MongoDB)"},
        {{8080, 5432, 3306}, "fail", "3 个其他服务在监听", "本机这些端口在监听: 3306 (MySQL), 5432 (PostgreSQL), 8080 (通用 HTTP)"},
    };
    for (const auto& c : cases) {
        auto got = item(run_security_audit(gw.state, gw.db.get(), "", {std::time(nullptr), listening_on(c.open)}), "port_scan");
        EXPECT_EQ(got.level, c.level);
        EXPECT_EQ(got.summary, c.summary);
        const std::string detail = got.detail.value_or("");
        EXPECT_EQ(detail.substr(0, detail.find('\n')), c.first_line);
        EXPECT_EQ(std::count(detail.begin(), detail.end(), '\n'), c.level == "pass" ? 0 : c.level == "warn" ? 2 : 1);
    }
    // A probe that throws counts as nothing listening.
    auto thrown = run_security_audit(gw.state, gw.db.get(), "", {std::time(nullptr), [](std::uint16_t) -> bool { throw 1; }});
    EXPECT_EQ(item(thrown, "port_scan").level, "pass");
}

TEST(PhoneSecurityAudit, LocalTimesThatAreAmbiguousOrMissingAreNotRead) {
    if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "no time-zone data for Europe/Berlin";
    const char* old = std::getenv("TZ");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    struct Case {
        const char* text;
        std::optional<std::time_t> want;
    };
    const Case cases[] = {
        {"2026-07-01 12:00:00", 1782900000},  // 10:00 UTC in summer time
        {"2026-01-15 08:30:05", 1768462205},  // 07:30:05 UTC in winter time
        {"2026-03-29 02:30:00", std::nullopt},  // skipped when the clocks went forward
        {"2026-10-25 02:30:00", std::nullopt},  // passed twice when the clocks went back
        {"2026-07-01 12:00:00.5", std::nullopt},
        {"2026-07-01T12:00:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_local_timestamp(c.text), c.want) << c.text;
    if (saved)
        ::setenv("TZ", saved->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(PhoneLocalAddresses, ClassesAndRank) {
    struct Case {
        const char* ip;
        const char* scope;  // "" when dropped
    };
    const Case cases[] = {
        {"172.15.0.1", "public"}, {"172.16.0.1", "private"}, {"172.31.255.254", "private"}, {"172.32.0.1", "public"},
        {"100.63.0.1", "public"}, {"100.64.0.1", "cgnat"},   {"100.127.255.255", "cgnat"}, {"100.128.0.1", "public"},
        {"192.168.9.9", "private"}, {"192.169.0.1", "public"}, {"127.0.0.2", ""},       {"169.254.10.1", ""},
        {"::1", ""},              {"fe80::1", ""},           {"febf::1", ""},          {"fec0::1", "public"},
        {"fc00::1", "private"},   {"fdff::1", "private"},    {"fe00::1", "public"},
    };
    for (const auto& c : cases) {
        auto got = classify_addresses({{"eth0", c.ip}});
        EXPECT_EQ(got.empty() ? std::string() : got[0].scope, c.scope) << c.ip;
    }
    auto ranked = classify_addresses({{"wan", "8.8.8.8"},
                                      {"ts", "100.100.1.1"},
                                      {"eth0", "2001:db8::1"},
                                      {"eth0", "10.0.0.5"},
                                      {"wlan0", "192.168.1.20"},
                                      {"eth0", "fd00::5"},
                                      {"lo", "127.0.0.1"}});
    std::string order;
    for (const auto& e : ranked) order += e.interface + "/" + e.ip + " ";
    // Safest first; equal ranks keep the enumeration order.
    EXPECT_EQ(order, "eth0/10.0.0.5 wlan0/192.168.1.20 eth0/fd00::5 eth0/2001:db8::1 ts/100.100.1.1 wan/8.8.8.8 ");
    EXPECT_EQ(to_json(ranked[0]).dump(),
              R"({"interface":"eth0","ip":"10.0.0.5","family":"ipv4","scope":"private","label":"局域网 IPv4（同 Wi-Fi 直连）"})");
    EXPECT_EQ(ranked[3].label, "公网 IPv6 ⚠️（路由可达，建议防火墙双重保护）");
    EXPECT_EQ(ranked[4].label, "自定义网络段 ⚠️（仅当对端接入同一网络时可达，不通用）");
    EXPECT_EQ(ranked[5].label, "公网 IPv4 ⚠️（无 NAT 保护，请确认防火墙配置）");
}

// Real probes and real interfaces need a network nobody else uses: the test runs itself again
// inside a private user and network namespace, where only what it sets up exists.
constexpr const char* kInNamespace = "TARNLEX_TEST_IN_NETNS";

std::optional<std::string> ip_tool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(p, X_OK) == 0) return std::string(p);
    return std::nullopt;
}

// Runs ip with `args`; the system's complaint when it fails.
std::optional<std::string> ip(const std::vector<std::string>& args) {
    core::Command cmd{*ip_tool()};
    cmd.args = args;
    auto out = core::run_hidden(cmd, std::chrono::seconds(20));
    if (out && out->success()) return std::nullopt;
    return "ip " + fmt::format("{}", fmt::join(args, " ")) + ": " + (out ? out->stderr_data : out.error().message);
}

int listen_on(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << port;
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
}

TEST(PhoneSecurityAudit, InAPrivateNetwork) {
    if (!std::getenv(kInNamespace)) {
        if (!ip_tool()) GTEST_SKIP() << "the ip tool (iproute2) is not installed";
        core::Command probe{"unshare"};
        probe.args = {"-rn", "true"};
        auto can = core::run_hidden(probe, std::chrono::seconds(20));
        if (!can || !can->success())
            GTEST_SKIP() << "no private network namespace here (unshare -rn): " << (can ? can->stderr_data : can.error().message);
        core::Command again{"unshare"};
        again.args = {"-rn", std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=PhoneSecurityAudit.InAPrivateNetwork"};
        again.set_env(kInNamespace, "1");
        auto run = core::run_hidden(again, std::chrono::seconds(120));
        ASSERT_TRUE(run) << run.error().message;
        if (const auto at = run->stdout_data.find("no virtual links here"); at != std::string::npos)
            GTEST_SKIP() << run->stdout_data.substr(at, run->stdout_data.find('\n', at) - at);
        EXPECT_EQ(run->exit_code, 0) << run->stdout_data << run->stderr_data;
        EXPECT_NE(run->stdout_data.find("[  PASSED  ] 1 test"), std::string::npos) << run->stdout_data;
        return;
    }
    ASSERT_EQ(ip({"link", "set", "lo", "up"}), std::nullopt);
    // A kernel without veth (a container's) cannot give the namespace an interface of its own.
    if (auto refused = ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"})) GTEST_SKIP() << "no virtual links here: " << *refused;
    for (const char* link : {"lan0", "lan1"}) ASSERT_EQ(ip({"link", "set", link, "up"}), std::nullopt);
    for (const char* a : {"203.0.113.5/32", "100.100.1.1/32", "169.254.10.1/16", "10.0.0.5/24"})
        ASSERT_EQ(ip({"addr", "add", a, "dev", "lan0"}), std::nullopt);
    for (const char* a : {"2001:db8::1/64", "fe80::1/64"}) ASSERT_EQ(ip({"-6", "addr", "add", a, "dev", "lan0", "nodad"}), std::nullopt);

    auto addresses = list_local_addresses();
    ASSERT_TRUE(addresses) << addresses.error();
    std::string got;
    for (const auto& e : *addresses) got += e.interface + " " + e.ip + " " + e.scope + "; ";
    EXPECT_EQ(got, "lan0 10.0.0.5 private; lan0 2001:db8::1 public; lan0 100.100.1.1 cgnat; lan0 203.0.113.5 public; ");

    // A service on 3000 is found; the gateway's own port (8080) is not reported though it listens.
    const int next_js = listen_on(3000);
    Gateway gw;
    auto started = start_gateway(gw.state, {8080, std::nullopt, std::nullopt, std::string("127.0.0.1")});
    ASSERT_TRUE(started) << started.error();
    auto scan = item(run_security_audit(gw.state, gw.db.get(), "", {std::time(nullptr), probe_loopback_port}), "port_scan");
    EXPECT_EQ(scan.summary, "1 个其他服务正在监听");
    EXPECT_TRUE(scan.detail.value_or("").starts_with("本机这些端口在监听: 3000 (Next.js / Node)\n")) << scan.detail.value_or("");
    ASSERT_TRUE(stop_remote_server(gw.state));
    ::close(next_js);
    // With the gateway stopped nothing listens at all.
    EXPECT_EQ(item(run_security_audit(gw.state, gw.db.get(), "", {}), "port_scan").level, "pass");
}

}  // namespace
