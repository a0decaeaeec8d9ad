#pragma once
// The Anthropic-chat proxy: Anthropic Messages requests from Claude Code on 127.0.0.1 (base port
// 15900 plus the instance offset), answered by an OpenAI-compatible Chat Completions upstream that
// an API profile configured. With a configured key, only a caller presenting this run's access key
// (as x-api-key or a Bearer token, as Claude Code does from its settings, which hold that and not
// the profile's key) or that key itself gets an answer: the key goes only to the upstream and is
// never spent for another local user or a page.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_json.h"
#include "proxies/anthropic_chat/translate.h"
#include "proxies/server_frame.h"

namespace tarnlex::proxies::anthropic_chat {

inline constexpr std::string_view kTag = "[anthropic-chat-proxy]";
inline constexpr std::string_view kLogTarget = "tarnlex_lib::services::anthropic_chat_proxy";
inline constexpr std::string_view kServerLogTarget = "tarnlex_lib::services::anthropic_chat_proxy::server";

struct ChatProxyStatus {
    bool running = false;
    std::uint16_t port = 0;
    std::optional<std::string> upstream;
    std::optional<std::string> model;
};
constexpr auto fields_of(const ChatProxyStatus*) {
    using R = ChatProxyStatus;
    return std::tuple{core::field("running", &R::running), core::field("port", &R::port),
                      core::field("upstream", &R::upstream), core::field("model", &R::model)};
}
nlohmann::ordered_json to_json(const ChatProxyStatus& status);

class AnthropicChatProxy {
public:
    explicit AnthropicChatProxy(std::uint32_t port_offset);
    ~AnthropicChatProxy();
    AnthropicChatProxy(const AnthropicChatProxy&) = delete;
    AnthropicChatProxy& operator=(const AnthropicChatProxy&) = delete;

    // Replaces the upstream (base URL normalised, model trimmed, an empty key stored as none),
    // then starts; a running proxy keeps its port and uses the new upstream from its next request.
    Fallible<std::uint16_t> configure_and_start(std::string_view base_url, std::string_view model, std::string_view api_key);
    Fallible<std::uint16_t> start();
    // The upstream stays configured.
    Fallible<void> stop();
    std::optional<ChatUpstream> current_upstream() const;
    ChatProxyStatus status() const;
    std::uint16_t port() const;
    // This run's access key, made with the proxy.
    const std::string& access_key() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<ProxyServer> server_;
};

// The process-wide proxy. init_instance creates it with the instance's offset (an existing one
// is kept); anything that needs it earlier gets one with offset 0.
void init_instance(std::uint32_t port_offset);
AnthropicChatProxy& instance();

}  // namespace tarnlex::proxies::anthropic_chat
