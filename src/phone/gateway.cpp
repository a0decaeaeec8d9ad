/*
 * Turns a start request into a listening phone server, reports on it and takes it down again.
 * start_gateway normalises the arguments, resolves the host to a numeric address, binds it, starts
 * the server with the routes' handlers and stores the result in RemoteServerState. Two locks order
 * this: start_mutex covers a whole start, while mutex is held briefly around the stored gateway,
 * so a status request need not wait for a name lookup or for a stop to finish. Where both are
 * taken, start_mutex comes first. The tray is told of changes only after mutex is released.
 */
#include "phone/gateway.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <future>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "http/host_scope.h"
#include "http/server.h"
#include "phone/auth.h"
#include "phone/bridge.h"
#include "phone/devices.h"
#include "phone/input.h"
#include "phone/limits.h"
#include "phone/pairing.h"
#include "phone/profiles.h"
#include "phone/sessions.h"
#include "phone/speech.h"
#include "phone/stream.h"
#include "phone/terminals.h"
#include "phone/transcript.h"
#include "phone/uploads.h"
#include "phone/workspace_files.h"
#include "tray/tray.h"

namespace tarnlex::phone {
namespace {

constexpr std::string_view kGatewayLogTarget = "tarnlex_lib::remote::server";

RemoteStatus status_of(const RunningGateway& g) {
    return {true, g.port, g.host, g.base_path, g.token, g.bound_address, bind_scope(g.bound_address)};
}

http::ServerReply ping(const PhoneRequest&) {
    nlohmann::ordered_json body{{"ok", true}, {"version", kGatewayVersion}, {"service", kGatewayService}};
    return {200, {{"content-type", "application/json"}}, core::dump_json(body)};
}

std::optional<http::ServerReply> ping_in_memory(const PhoneRequest& request) { return ping(request); }

struct ResolvedAddress {
    std::string ip;
    bool v6 = false;
};

// The first address getaddrinfo gives for host, as a numeric text.
Fallible<ResolvedAddress> lookup(const std::string& host, bool numeric_only) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST makes the call fail for a name instead of asking a name service.
    hints.ai_flags = numeric_only ? AI_NUMERICHOST : 0;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
    for (auto* ai = found; ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (ai->ai_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
            return ResolvedAddress{text, false};
        }
        if (ai->ai_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text);
            return ResolvedAddress{text, true};
        }
    }
    return std::unexpected(std::string("解析结果为空"));
}

// The address text as a socket address ("1.2.3.4:80", "[::]:80"), else host and port split at
// the last ":" with the host looked up.
Fallible<ResolvedAddress> resolve(const std::string& text) {
    std::string host;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        // For "[::]:80" close is 3 and the host is "::". When "]" ends the text, close + 1 equals
        // the size, which compare accepts as an empty piece, so the test is simply false.
        if (close != std::string::npos && text.compare(close + 1, 1, ":") == 0) {
            if (auto numeric = lookup(text.substr(1, close - 1), true)) return numeric;
        }
    }
    // Takes the last colon, since an IPv6 host has colons of its own; "box:8080" gives the host
    // "box". The port text is dropped, as start_gateway binds request.port.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::unexpected(std::string("invalid socket address syntax"));
    host = text.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    if (auto numeric = lookup(host, true)) return numeric;
    return lookup(host, false);
}

// The route table marks a parameter with a leading ":", as in "/pty/:id/screen", so a base path
// must not hold such a segment. For "/a/:b" the segments are "", "a" and ":b", and the last is
// refused; an empty path is one empty segment and passes.
bool bad_base_segment(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.starts_with(':') || seg.find('*') != std::string_view::npos) return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

// A gateway whose server stopped accepting by itself is no longer running: it is taken out of
// the state (and its connections drained), so the status says so and a start may begin anew.
// The caller holds state.mutex.
// True when one was forgotten.
bool forget_if_ended(RemoteServerState& state) {
    if (!state.gateway || !state.gateway->server || state.gateway->server->accepting()) return false;
    core::log::warn(kGatewayLogTarget, "[remote] 网关已不再接受连接，按已停止处理");
    state.gateway.reset();
    return true;
}

}  // namespace

// A moved-from gateway holds no server, so moving one into the state drains nothing.
RunningGateway::~RunningGateway() {
    // An unstored or dropped gateway shuts down gracefully rather than serving unowned.
    if (server) server->drain();
}

constexpr auto fields_of(const RemoteStatus*) {
    using S = RemoteStatus;
    return std::tuple{core::field("running", &S::running), core::field("port", &S::port), core::field("host", &S::host),
                      core::field("base_path", &S::base_path), core::field("token", &S::token),
                      core::field("bound_address", &S::bound_address).absent_omitted(),
                      core::field("scope", &S::scope).absent_omitted()};
}
core::RecordType record_type(const RemoteStatus*) { return core::record_type_of<RemoteStatus>("RemoteStatus"); }
nlohmann::ordered_json to_json(const RemoteStatus& s) { return core::record_json(s); }

BindScope bind_scope(std::string_view bound_address) {
    switch (http::address_scope(bound_address)) {
        case http::HostScope::Loopback: return BindScope::Loopback;
        case http::HostScope::Unspecified: return BindScope::AllInterfaces;
        case http::HostScope::Private: return BindScope::Private;
        case http::HostScope::Public: break;
    }
    return BindScope::Public;
}

Fallible<GatewayArgs> normalise_args(const StartRequest& request) {
    GatewayArgs out;
    if (request.token) {
        std::string token = core::trim(*request.token);
        if (!token.empty()) out.token = std::move(token);
    }
    if (request.base_path) {
        // " phone/ " is cut to "phone" and then becomes "/phone". A lone "/" is cut to the empty
        // path and gets no slash back, because the next line skips an empty text.
        std::string path(core::trim_trailing_slashes(core::trim(*request.base_path)));
        if (!path.empty() && !path.starts_with('/')) path.insert(path.begin(), '/');
        if (bad_base_segment(path))
            return std::unexpected(fmt::format("基础路径不能包含以 \":\" 开头或含 \"*\" 的段: {}", path));
        out.base_path = std::move(path);
    }
    std::string host = request.host ? core::trim(*request.host) : std::string();
    out.host = host.empty() ? "0.0.0.0" : host;
    return out;
}

std::string address_text(const std::string& host, std::uint16_t port) {
    if (host.starts_with('[')) return fmt::format("{}:{}", host, port);
    // Colons without a dot are taken as an IPv6 address: "::1" with port 80 becomes "[::1]:80".
    // The brackets let resolve tell the host's colons from the one before the port.
    if (host.find(':') != std::string::npos && host.find('.') == std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

// Most entries are positional, so their empty values matter: the stream and the terminal prompt
// routes leave the plain handler unset and put their functions in later slots. Ping and the two
// pairing confirmations are marked public, as a phone that has no token yet must reach them.
std::vector<Route> default_routes() {
    return {
        {"GET", "/pty", Access::Protected, list_terminals},
        {"GET", "/pty/:id/screen", Access::Protected, read_screen},
        {"GET", "/pty/:id/stream", Access::Protected, nullptr, limits::kJsonBodyBytes, open_stream},
        {"POST", "/pty/:id/prompt", Access::Protected, {}, limits::kJsonBodyBytes, {}, write_prompt},
        {"POST", "/pty/:id/interrupt", Access::Protected, interrupt_terminal},
        {"POST", "/pty/:id/kill", Access::Protected, kill_terminal},
        {"POST", "/pty/:id/key", Access::Protected, send_key},
        {"GET", "/sessions", Access::Protected, list_sessions},
        {"POST", "/sessions", Access::Protected, create_session},
        {"GET", "/sessions/search", Access::Protected, search_sessions},
        {"GET", "/sessions/:id", Access::Protected, read_session},
        {"DELETE", "/sessions/:id", Access::Protected, trash_session},
        {"GET", "/sessions/:id/messages", Access::Protected, read_transcript},
        {"POST", "/sessions/:id/favorite", Access::Protected, toggle_favorite},
        {"POST", "/sessions/:id/activate", Access::Protected, activate_session},
        {"POST", "/sessions/:id/prompt", Access::Protected, session_prompt},
        {"POST", "/sessions/:id/interrupt", Access::Protected, session_interrupt},
        {"GET", "/fs/workspaces", Access::Protected, list_workspaces},
        {"GET", "/fs/list", Access::Protected, list_directory},
        {"GET", "/fs/recent", Access::Protected, list_recent_projects},
        {"POST", "/fs/mkdir", Access::Protected, make_directory},
        {"GET", "/api-profiles", Access::Protected, list_api_profiles},
        {"POST", "/api-profiles/active", Access::Protected, switch_api_profile},
        {"GET", "/providers", Access::Protected, list_providers},
        {"GET", "/snippets", Access::Protected, list_snippets},
        {"POST", "/upload", Access::Protected, receive_upload, limits::kUploadBodyBytes},
        {"POST", "/asr/transcribe", Access::Protected, transcribe_speech},
        {.method = "DELETE", .path = "/pair/devices/me", .handler = self_revoke, .in_memory = self_revoke_in_memory},
        {.method = "GET", .path = "/ping", .access = Access::Public, .handler = ping, .in_memory = ping_in_memory},
        {"POST", "/pair/confirm", Access::Public, confirm_pin},
        {"POST", "/pair/qr-confirm", Access::Public, confirm_ticket},
    };
}

Fallible<RemoteStatus> start_gateway(RemoteServerState& state, const StartRequest& request, std::vector<Route> routes) {
    // One start at a time from the check to the store: an overlapping start waits, then finds
    // this one running.
    std::lock_guard starting(state.start_mutex);
    {
        // Released before the slow work below. start_mutex stays held, so no other start can store
        // a gateway between this check and the store.
        std::lock_guard lock(state.mutex);
        forget_if_ended(state);
        if (state.gateway) return std::unexpected(std::string("远程网关已在运行，请先调用 stop_remote_server"));
    }
    auto args = TRY(normalise_args(request));
    auto ctx = std::make_shared<RemoteContext>(state.services, args.token);
    http::ServerOptions options;
    // Must read the routes before make_router takes them below, since a moved vector may be empty.
    // The server has one limit for all routes, so it has to admit the largest body that one of
    // them allows.
    options.body_limit = largest_body(routes);
    options.too_large_text = "Failed to buffer the request body: length limit exceeded";
    auto frame = make_router(args.base_path, std::move(routes), ctx, bearer_authenticator());
    options.check_head = std::move(frame.check_head);

    const std::string address = address_text(args.host, request.port);
    auto resolved = resolve(address);
    if (!resolved) return std::unexpected(core::say("phone.bind_failed", "绑定 {address} 失败: {cause}", {address, resolved.error()}));
    http::ListenOptions listen;
    listen.dual_stack = resolved->v6;
    listen.backlog = resolved->v6 ? limits::kBacklogV6 : limits::kBacklogV4;
    // Binds the numeric address rather than the name, so there is no second lookup that could
    // differ from the bound_address reported later.
    auto listener = http::bind_listener(resolved->ip, request.port, listen);
    if (!listener) return std::unexpected(core::say("phone.bind_failed", "绑定 {address} 失败: {cause}", {address, listener.error()}));

    // The log shows only whether a token is set, not its text.
    core::log::info(kGatewayLogTarget, "[remote] 网关启动 listen={} base_path='{}' auth={}", address, args.base_path,
                    args.token ? "ON" : "OFF");
    RunningGateway gateway;
    // Read while the listener is still owned here, as the next statement moves it away. When port
    // 0 was requested, this holds the port the system chose.
    gateway.bound_port = listener->port();
    // The callback only logs. The stored gateway is cleared later, when a status request or a
    // start calls forget_if_ended.
    gateway.server = http::Server::start(std::move(*listener), std::move(frame.handle), options, [](std::optional<std::string> failure) {
        if (failure) core::log::error(kGatewayLogTarget, "[remote] HTTP 服务异常结束: {}", *failure);
    });
    gateway.ctx = ctx;
    gateway.base_path = args.base_path;
    gateway.host = args.host;
    gateway.bound_address = resolved->ip;
    gateway.port = request.port;
    gateway.token = args.token;
    // The status and the port are copied before the gateway is moved into the state.
    RemoteStatus status = status_of(gateway);
    const auto bound = gateway.bound_port;
    {
        std::lock_guard lock(state.mutex);
        state.gateway = std::move(gateway);
    }
    tray::update_remote_status(true, bound);
    return status;
}

void stop_gateway(RunningGateway gateway) {
    // Taking the server out leaves the gateway's destructor nothing to drain a second time.
    auto server = std::move(gateway.server);
    if (!server) return;
    core::log::info(kGatewayLogTarget, "[remote] 收到 shutdown 信号，准备退出");
    std::promise<void> ended;
    auto done = ended.get_future();
    server->drain([&ended] { ended.set_value(); });
    // The callback refers to the local promise, so this wait must stay: returning earlier would
    // leave it with a dangling reference.
    done.wait();
    core::log::info(kGatewayLogTarget, "[remote] 网关已优雅停止");
}

Fallible<RemoteStatus> stop_remote_server(RemoteServerState& state) {
    std::optional<RunningGateway> taken;
    {
        std::lock_guard lock(state.mutex);
        // The exchange leaves the state empty, where a plain move would leave an optional that
        // still holds a gateway without a server. The wait for connections then runs without the
        // lock, and an overlapping stop finds nothing to stop.
        taken = std::exchange(state.gateway, std::nullopt);
    }
    if (taken) stop_gateway(std::move(*taken));
    tray::update_remote_status(false);
    return RemoteStatus{};
}

Fallible<RemoteStatus> remote_status(RemoteServerState& state) {
    RemoteStatus status;
    bool ended = false;
    {
        std::lock_guard lock(state.mutex);
        ended = forget_if_ended(state);
        if (state.gateway) status = status_of(*state.gateway);
    }
    // Runs only in the call that itself forgot the gateway, and after the lock is released.
    if (ended) tray::update_remote_status(false);
    return status;
}

std::size_t end_device_streams(RemoteServerState& state, const std::string& device_id) {
    // This reference keeps the context and its streams alive if the gateway is stopped between the
    // two steps, so the streams can be ended without holding state.mutex.
    std::shared_ptr<RemoteContext> ctx;
    {
        std::lock_guard lock(state.mutex);
        if (state.gateway) ctx = state.gateway->ctx;
    }
    return ctx ? ctx->streams.revoke_device(device_id) : 0;
}

std::optional<std::uint16_t> bound_port(RemoteServerState& state) {
    std::lock_guard lock(state.mutex);
    if (!state.gateway) return std::nullopt;
    // Gives the real port even when 0 was requested, which RemoteStatus::port does not.
    return state.gateway->bound_port;
}

}  // namespace tarnlex::phone
