#pragma once
// The Codex proxy: Responses requests from Codex on 127.0.0.1 (base port 15700 plus the
// instance offset), answered by the Chat Completions upstream a Codex profile configured. With a
// configured key, only a caller presenting this run's access key (what Codex's auth.json holds,
// not the profile's key) or that key itself gets an answer, and the key goes only to the
// upstream; without one the caller's Authorization goes upstream unchanged.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_json.h"
#include "proxies/server_frame.h"

namespace tarnlex::proxies::codex {

inline constexpr std::string_view kTag = "[codex-proxy]";
inline constexpr std::string_view kLogTarget = "tarnlex_lib::services::codex_proxy";
inline constexpr std::string_view kServerLogTarget = "tarnlex_lib::services::codex_proxy::server";

struct CodexProxyStatus {
    bool running = false;
    std::uint16_t port = 0;
    std::optional<std::string> upstream;
};
constexpr auto fields_of(const CodexProxyStatus*) {
    using R = CodexProxyStatus;
    return std::tuple{core::field("running", &R::running), core::field("port", &R::port),
                      core::field("upstream", &R::upstream)};
}
nlohmann::ordered_json to_json(const CodexProxyStatus& status);

// {"error":{"code","message":m,"param":null,"type"}} with the status, typed as the OpenAI API
// types it ("invalid_request_error"; 401 with the code "invalid_api_key"; 429 "requests" with
// "rate_limit_exceeded"; 5xx "server_error"), or with the type, code and param of the OpenAI
// error an upstream answered (`upstream_body`); logs "[codex-proxy] m".
http::ServerReply codex_error(int status, std::string_view message, std::string_view upstream_body = {});

class CodexChatProxy {
public:
    explicit CodexChatProxy(std::uint32_t port_offset);
    ~CodexChatProxy();
    CodexChatProxy(const CodexChatProxy&) = delete;
    CodexChatProxy& operator=(const CodexChatProxy&) = delete;

    // Stores the upstream (blanks and trailing '/' removed; an empty one too) and its key (none
    // when empty), then starts; a running proxy keeps its port and uses the new upstream from its
    // next request.
    Fallible<std::uint16_t> configure_and_start(std::string_view base_url, std::string_view api_key = {});
    Fallible<std::uint16_t> start();
    // The upstream stays configured.
    Fallible<void> stop();
    CodexProxyStatus status() const;
    std::uint16_t port() const;
    // This run's access key, made with the proxy: a program that takes the port while we are
    // stopped receives nothing it can spend.
    const std::string& access_key() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<ProxyServer> server_;
};

// The process-wide proxy, as for the chat proxy: init_instance sets the offset once.
void init_instance(std::uint32_t port_offset);
CodexChatProxy& instance();

}  // namespace tarnlex::proxies::codex
