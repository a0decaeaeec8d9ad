/*
 * Compares what each client's config holds with what the running instance expects, and turns
 * mismatches into messages. integration_status builds the Expectations once, gathers an optional
 * EntryProbe per client, then runs check_entry on each. check_entry picks the stdio or http checks
 * by transport and ends with the token check; these append to one problems list, so an entry can
 * collect several messages. The field lists at the end name the members of the results for JSON.
 */
#include "integration/status.h"

#include <charconv>
#include <tuple>
#include <fmt/format.h>

#include "core/log.h"
#include "core/record_type_of.h"
#include "core/text.h"
#include "integration/clients.h"
#include "integration/tool_stores.h"
#include "mcp_host/auth.h"
#include "mcp_host/endpoint_state.h"
#include "secrets/digest.h"

namespace tarnlex::integration {

namespace {

// Paths on this system's file systems are case-sensitive: compared exactly.
bool same_path(std::string_view a, std::string_view b) { return a == b; }

// The error_code overload does not throw: a path that cannot be examined reads as not existing.
bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::path(path), ec);
}

// The text after the last ':' up to the first '/' after it, as a 16-bit port.
std::optional<std::uint16_t> url_port(std::string_view url) {
    // A url ending in :8421/mcp leaves 8421/mcp after the ':' and 8421 after the cut. With no port
    // the last ':' is the scheme's, the rest starts with '/', and the cut leaves nothing, which
    // gives none.
    const auto colon = url.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto rest = url.substr(colon + 1);
    rest = rest.substr(0, rest.find('/'));
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    // The whole text must be a number that fits 16 bits: 84x1 stops early at the x and 70000 is
    // out of range, so both give none.
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) return std::nullopt;
    return port;
}

void check_stdio(const Expectations& expected, const EntryProbe& probe, std::vector<std::string>& problems) {
    // Existence is tested before identity, so a path that is both foreign and gone gives only the
    // first message. An empty expected.sidecar skips the comparison.
    if (!probe.command) {
        problems.push_back("配置里没有 command，不是本工具写出的形态；重新接入可覆盖");
    } else if (!exists(*probe.command)) {
        problems.push_back(fmt::format("sidecar 不存在：{}（重装或换过目录）→ 重新接入即可", *probe.command));
    } else if (expected.sidecar && !same_path(*probe.command, path_text(*expected.sidecar))) {
        problems.push_back(fmt::format("sidecar 指向 {}，不是本实例的 {}（旧安装路径或 dev/prod 混用）→ 重新接入",
                                       *probe.command, path_text(*expected.sidecar)));
    }
    if (!probe.endpoint) {
        // A missing endpoint is accepted for the default release instance only, because a sidecar
        // without one looks there by itself.
        if (!expected.default_release_instance)
            problems.push_back("配置里没有 TARNLEX_RPC_ENDPOINT，sidecar 只会去找 prod 默认实例，连不到本实例 → 重新接入");
    } else if (!same_path(*probe.endpoint, path_text(expected.endpoint_file))) {
        const bool gone = !exists(*probe.endpoint);
        problems.push_back(fmt::format("端点文件指向 {}{}，不是本实例的 {} → 会连到别的实例{}；重新接入即可", *probe.endpoint,
                                       gone ? "（该文件已不存在）" : "", path_text(expected.endpoint_file),
                                       gone ? "或死端口" : ""));
    }
}

void check_http(const Expectations& expected, const EntryProbe& probe, std::vector<std::string>& problems) {
    if (!probe.url) {
        problems.push_back("http entry 没有 url → 重新接入");
        return;
    }
    const auto port = url_port(*probe.url);
    // Each test needs the one before it: the port must parse and the endpoint must be running
    // before the two numbers can be compared.
    if (!port) problems.push_back(fmt::format("url 里解析不出端口：{}", *probe.url));
    else if (!expected.port) problems.push_back("端点未启动，无法核对端口");
    else if (*port != *expected.port)
        problems.push_back(fmt::format("写死的端口 {} ≠ 当前监听 {}（约定端口被占后顺移了）→ 重新接入，或改用 stdio", *port,
                                       *expected.port));
}

void check_token(const Context& ctx, const Expectations& expected, ClientCheck& check, const EntryProbe& probe) {
    if (!probe.token) {
        check.problems.push_back("配置里没有 token → 每次调用都会被拒 401；重新接入即可");
        check.token_state = TokenState::missing;
        return;
    }
    // The install token is matched first, in constant time and without a database lookup; a match
    // also skips the scope test below.
    if (expected.install_token && secrets::constant_time_equal(*probe.token, *expected.install_token)) {
        check.token_state = TokenState::ok;
        return;
    }
    auto found = mcp_host::lookup_token(ctx.db, *probe.token);
    if (!found) {
        // A failed lookup says nothing about the token, so the state is unknown and no problem is
        // added. The kind's value indexes words_of, so the enum and its words must keep the same
        // order.
        core::log::warn("tarnlex_lib::services::mcp_host", "接入体检反查 token 失败 ({}): {}",
                        words_of(&check.kind)[static_cast<std::size_t>(check.kind)], found.error());
        check.token_state = TokenState::unknown;
    } else if (!*found) {
        check.problems.push_back("配置里的 token 已不在库里（取消过接入 / 换过库 / 是别的实例发的）→ 会被拒 401；重新接入即可");
        check.token_state = TokenState::invalid;
    } else {
        check.token_state = TokenState::ok;
        // A scoped token is in the database, so its state stays ok; the scope becomes a problem
        // only over http, and the same token under stdio gives no message.
        if (probe.transport == "http" && !mcp_host::passes_on_mcp((*found)->scope))
            check.problems.push_back("这个 token 限定了 workspace，而 http 通道只放行不限作用域的 token → 会被拒 401；改走 stdio 或重新接入");
    }
}

std::optional<EntryProbe> json_probe(const Context& ctx, Client client, const std::string& name) {
    auto target = json_target(ctx, client);
    if (!target) return std::nullopt;
    return check_json_entry(target->path, target->servers_key, name);
}

}  // namespace

// What cannot be determined stays empty instead of failing the check: without a sidecar path that
// comparison is skipped, and an empty port is reported by check_http.
Expectations expectations_of(const Context& ctx) {
    Expectations e;
    e.entry_name = entry_name(ctx.dev);
    if (auto sidecar = sidecar_path_or_err(ctx)) e.sidecar = *sidecar;
    e.endpoint_file = ctx.endpoint_file;
    if (auto endpoint = mcp_host::endpoint_info_snapshot()) e.port = endpoint->port;
    e.install_token = mcp_host::current_install_token();
    e.default_release_instance = !ctx.dev && !ctx.instance;
    return e;
}

ClientCheck check_entry(const Context& ctx, const Expectations& expected, ClientKind kind,
                        const std::optional<EntryProbe>& probe) {
    ClientCheck check;
    check.kind = kind;
    // Without an entry the defaults stand: not connected, no problems, token state unknown. Being
    // connected means only that an entry was found, so it can be true beside a list of problems.
    if (!probe) return check;
    check.connected = true;
    check.transport = probe->transport;
    if (probe->transport == "stdio") check_stdio(expected, *probe, check.problems);
    else if (probe->transport == "http") check_http(expected, *probe, check.problems);
    else check.problems.push_back("认不出 entry 形态（既无 command 也无 url）→ 重新接入可覆盖");
    check_token(ctx, expected, check, *probe);
    return check;
}

IntegrationStatus integration_status(const Context& ctx, std::chrono::milliseconds grok_timeout) {
    const auto expected = expectations_of(ctx);
    const auto& name = expected.entry_name;
    auto row_probe = [](const std::optional<mcp_servers::ServerRow>& row, auto classify) -> std::optional<EntryProbe> {
        if (!row) return std::nullopt;
        return classify(*row);
    };
    std::optional<EntryProbe> pi;
    // Pi's bridge entry is plain JSON and not a ServerRow, so it is inspected directly instead of
    // through row_probe.
    if (auto entry = pi_bridge_entry(name)) pi = inspect_entry(*entry);
    using S = IntegrationStatus;
    // The other probes run while this array is built, before the first check. Row order becomes
    // the order of out.checks, and the member pointer ties each kind to its flag; a new client
    // needs a row here besides its enum value, word, flag and field.
    const std::tuple<ClientKind, bool S::*, std::optional<EntryProbe>> sources[] = {
        {ClientKind::claude_code, &S::claude_code, check_json_entry(claude_config_root(ctx) / ".claude.json", "mcpServers", name)},
        {ClientKind::codex, &S::codex, check_codex_entry(ctx.codex_home, name)},
        {ClientKind::cursor, &S::cursor, json_probe(ctx, Client::Cursor, name)},
        {ClientKind::cline, &S::cline, json_probe(ctx, Client::Cline, name)},
        {ClientKind::zed, &S::zed, json_probe(ctx, Client::Zed, name)},
        {ClientKind::opencode, &S::opencode, json_probe(ctx, Client::OpenCode, name)},
        {ClientKind::grok, &S::grok, row_probe(grok_entry(ctx, name, grok_timeout), classify_grok_entry)},
        {ClientKind::kimi, &S::kimi, row_probe(kimi_entry(name), classify_entry)},
        {ClientKind::codebuddy, &S::codebuddy, row_probe(codebuddy_entry(name), classify_entry)},
        {ClientKind::pi, &S::pi, pi},
    };
    IntegrationStatus out;
    for (const auto& [kind, flag, probe] : sources) {
        out.checks.push_back(check_entry(ctx, expected, kind, probe));
        out.*flag = out.checks.back().connected;
    }
    return out;
}

constexpr auto fields_of(const ClientCheck*) {
    using R = ClientCheck;
    // The unnamed parameter only picks the overload by type.
    return std::tuple{core::field("kind", &R::kind), core::field("connected", &R::connected),
                      core::field("transport", &R::transport), core::field("problems", &R::problems),
                      core::field("tokenState", &R::token_state)};
}
constexpr auto fields_of(const IntegrationStatus*) {
    using R = IntegrationStatus;
    return std::tuple{core::field("claudeCode", &R::claude_code), core::field("codex", &R::codex),
                      core::field("cursor", &R::cursor),          core::field("cline", &R::cline),
                      core::field("zed", &R::zed),                core::field("opencode", &R::opencode),
                      core::field("grok", &R::grok),              core::field("kimi", &R::kimi),
                      core::field("codebuddy", &R::codebuddy),    core::field("pi", &R::pi),
                      core::field("checks", &R::checks)};
}
nlohmann::ordered_json to_json(const IntegrationStatus& status) { return core::record_json(status); }
core::RecordType record_type(const IntegrationStatus*) { return core::record_type_of<IntegrationStatus>("IntegrationStatus"); }

}  // namespace tarnlex::integration
