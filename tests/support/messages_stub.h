#pragma once
// An Anthropic Messages endpoint on 127.0.0.1 for the tests that run the real Claude Code: every
// POST /v1/messages is recorded and answered with the message the test's responder builds from
// the request, as server-sent events when the request asks for a stream. count_tokens and any
// other path get small fixed answers.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarnlex::testing {

class MessagesStub {
public:
    // One Messages request as the stub saw it.
    struct Seen {
        std::string path, x_api_key, authorization;
        nlohmann::json body;
    };
    // The reply's content blocks and stop reason, given the request body.
    struct Reply {
        nlohmann::json content;  // an array of text and tool_use blocks
        std::string stop_reason = "end_turn";
    };
    using Responder = std::function<Reply(const nlohmann::json& request)>;

    // A reply of one text block.
    static Reply text(const std::string& text);
    // The content of every tool_result block a request carries back, each as JSON text, joined.
    static std::string tool_results(const nlohmann::json& request);
    // A reply calling one tool.
    static Reply tool_use(const std::string& id, const std::string& name, const nlohmann::json& input);

    explicit MessagesStub(Responder responder);
    ~MessagesStub();
    MessagesStub(const MessagesStub&) = delete;
    MessagesStub& operator=(const MessagesStub&) = delete;

    std::uint16_t port() const;
    std::vector<Seen> messages() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnlex::testing
