// The real Claude Code from npm, run against a loopback Messages stub whose address it takes
// from the settings.json we wrote: the key must arrive the way the profile says.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <sys/socket.h>
#include <thread>

#include "api_config/claude_apply.h"
#include "api_config/fixture.h"
#include "core/child_process.h"
#include "support/npm_tools.h"

using namespace tarnlex;
using namespace tarnlex::api_config;
using namespace tarnlex::api_config::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kReply = "STUB-REPLY-OK";

// The one Messages request's headers as the stub saw them.
struct Seen {
    std::string path, x_api_key, authorization;
};

// A Messages endpoint on 127.0.0.1 that answers every POST /v1/messages with one short text,
// streamed as server-sent events when the request asks for a stream.
class MessagesStub {
public:
    MessagesStub() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~MessagesStub() {
        // close(2) does not wake a blocked accept(2); shutdown(2) does.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
        boost::system::error_code ec;
        acceptor_.close(ec);
        for (auto& t : sessions_) t.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::vector<Seen> messages() {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    void accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            sessions_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    void serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            boost::system::error_code ec;
            http::read(socket, buffer, req, ec);
            if (ec) return;
            const bool messages = req.method() == http::verb::post && req.target().starts_with("/v1/messages") &&
                                  !req.target().starts_with("/v1/messages/count_tokens");
            if (messages) {
                std::lock_guard lock(mu_);
                seen_.push_back({std::string(req.target()), std::string(req["x-api-key"]), std::string(req["authorization"])});
            }
            auto body = nlohmann::json::parse(req.body(), nullptr, false);
            const bool stream = body.is_object() && body.value("stream", false);
            http::response<http::string_body> res{http::status::ok, req.version()};
            res.keep_alive(req.keep_alive());
            if (!messages) {
                res.set(http::field::content_type, "application/json");
                res.body() = req.target().starts_with("/v1/messages/count_tokens") ? R"({"input_tokens":10})" : "{}";
            } else if (stream) {
                res.set(http::field::content_type, "text/event-stream");
                res.body() = sse_reply(body.value("model", "claude-sonnet-4"));
            } else {
                res.set(http::field::content_type, "application/json");
                res.body() = message(body.value("model", "claude-sonnet-4")).dump();
            }
            res.prepare_payload();
            http::write(socket, res, ec);
            if (ec || !req.keep_alive()) return;
        }
    }

    static nlohmann::json message(const std::string& model) {
        return {{"id", "msg_stub"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                {"content", {{{"type", "text"}, {"text", kReply}}}}, {"stop_reason", "end_turn"}, {"stop_sequence", nullptr},
                {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
    }

    static std::string sse_reply(const std::string& model) {
        auto event = [](const std::string& name, const nlohmann::json& data) { return "event: " + name + "\ndata: " + data.dump() + "\n\n"; };
        auto start = message(model);
        start["content"] = nlohmann::json::array();
        start["stop_reason"] = nullptr;
        std::string out = event("message_start", {{"type", "message_start"}, {"message", start}});
        out += event("content_block_start", {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
        out += event("content_block_delta",
                     {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", kReply}}}});
        out += event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
        out += event("message_delta", {{"type", "message_delta"},
                                       {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                       {"usage", {{"output_tokens", 5}}}});
        out += event("message_stop", {{"type", "message_stop"}});
        return out;
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::vector<std::thread> sessions_;
    std::mutex mu_;
    std::vector<Seen> seen_;
};

struct ClaudeRun {
    int code = -1;
    std::string out, err;
};

ClaudeRun run_claude(const ClaudeHome& home) {
    auto cmd = core::hidden_command((tarnlex::testing::npm_tools_dir() / "bin" / "claude").string());
    cmd.args = {"-p", "Say hello", "--model", "claude-sonnet-4-5"};
    cmd.cwd = home.home.path();
    cmd.set_env("HOME", home.home.path().string());
    cmd.set_env("CLAUDE_CONFIG_DIR", home.config.string());
    cmd.set_env("DISABLE_AUTOUPDATER", "1");
    cmd.set_env("DISABLE_TELEMETRY", "1");
    cmd.set_env("DISABLE_ERROR_REPORTING", "1");
    cmd.set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    // Only the settings we write may carry a key or an endpoint.
    cmd.env_remove = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL"};
    auto out = core::run_hidden(cmd, 120s);
    if (!out) return {-1, "", out.error().message};
    return {out->exit_code, out->stdout_data, out->stderr_data};
}

}  // namespace

TEST(RealClaudeCode, SendsTheKeyTheWayTheProfileSays) {
    auto installed = tarnlex::testing::ensure_npm_tools();
    if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
    ASSERT_TRUE(installed.ok) << installed.failure;
    struct Case {
        std::string key_auth_type;
        bool bearer;
    };
    for (const Case& c : {Case{"api_key", false}, Case{"auth_token", true}}) {
        SCOPED_TRACE(c.key_auth_type);
        MessagesStub stub;
        ClaudeHome home;
        FakeChatProxy proxy;
        ApiProfile profile;
        profile.name = "stub";
        profile.provider = "custom";
        profile.api_key = "sk-ant-api03-stubkey-" + c.key_auth_type + "-0123456789abcdefghij";
        profile.base_url = "http://127.0.0.1:" + std::to_string(stub.port()) + "/";
        profile.key_auth_type = c.key_auth_type;
        ASSERT_TRUE(apply_profile_to_claude_settings(&profile, proxy));

        ClaudeRun run = run_claude(home);
        ASSERT_EQ(run.code, 0) << run.out << "\n" << run.err;
        EXPECT_NE(run.out.find(kReply), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("API key"), std::string::npos) << run.out;  // no approval question
        auto seen = stub.messages();
        ASSERT_FALSE(seen.empty());
        for (const auto& s : seen) {
            if (c.bearer) {
                EXPECT_EQ(s.authorization, "Bearer " + profile.api_key);
                EXPECT_EQ(s.x_api_key, "");
            } else {
                EXPECT_EQ(s.x_api_key, profile.api_key);
            }
        }
    }
}
