#include "browser/devtools_relay.h"

#include <array>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

#include "browser/cdp_channel.h"
#include "browser/devtools_policy.h"
#include "browser/limits.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "http/server.h"
#include "secrets/digest.h"
#include "ssh/loopback_peer.h"

namespace tarnlex::browser {
namespace {

constexpr std::string_view kRelayLog = "tarnlex_lib::commands::browser";
// The only origin the front-end's page connects from.
constexpr std::string_view kFrontEndOrigin = "devtools://devtools";

// What the browser answers for a method a session does not have, and for a session it does
// not know: the front-end takes these as it takes the browser's own.
nlohmann::json error_reply(const nlohmann::json& id, std::string_view session, int code, std::string message) {
    nlohmann::json reply = {{"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
    if (!session.empty()) reply["sessionId"] = session;
    return reply;
}

// One front-end connection: the tab's page in a session of its own, requests passed down with
// ids of the pipe's and their replies given back under the front-end's, events as they come.
// The session is attached, and the browser's messages read, on a thread of its own; the
// front-end's messages are passed down on the connection's strand (a write to the pipe).
class RelaySession : public http::WebSocketSource, public std::enable_shared_from_this<RelaySession> {
public:
    explicit RelaySession(CdpTarget page) : page_(std::move(page)) {}

    // Ends the connection (a newer front-end takes its place).
    void close() {
        std::lock_guard lock(mu_);
        end_locked();
    }
    bool open() {
        std::lock_guard lock(mu_);
        return !finished_;
    }

    void start(std::function<void()> wake) override {
        {
            std::lock_guard lock(mu_);
            wake_ = std::move(wake);
        }
        std::thread([self = shared_from_this()] { self->read_browser(); }).detach();
    }

    Next take() override {
        std::lock_guard lock(mu_);
        if (overflow_) return {Next::Kind::End, {}};
        if (!out_.empty()) {
            Next next{Next::Kind::Text, std::move(out_.front())};
            out_.pop_front();
            queued_ -= next.text.size();
            return next;
        }
        return {finished_ ? Next::Kind::End : Next::Kind::Idle, {}};
    }

    void received(std::string message) override {
        std::lock_guard lock(mu_);
        if (finished_) return;
        if (!conv_) {
            // Sent before the session is attached: passed down, in order, once it is.
            if (backlog_.size() >= limits::kDevtoolsPendingRequests) return end_locked();
            backlog_.push_back(std::move(message));
            return;
        }
        pass_down_locked(message);
    }

    void ended(Ending, const std::string&) override {
        std::shared_ptr<CdpConversation> conv;
        {
            std::lock_guard lock(mu_);
            finished_ = true;
            conv = std::move(conv_);
        }
        // Lets the session go (the browser forgets what it set up) and ends the reading thread.
        if (conv) conv->cancel();
    }

private:
    void read_browser() {
        auto opened = CdpConversation::open(page_, Clock::now() + limits::kCdpRequestLimit);
        std::shared_ptr<CdpConversation> conv;
        {
            std::lock_guard lock(mu_);
            if (!opened) {
                core::log::warn(kRelayLog, "[browser] 开发者工具连不上页面: {}", opened.error());
                end_locked();
                return;
            }
            if (finished_) {
                (*opened)->cancel();
                return;
            }
            conv_ = std::move(*opened);
            conv = conv_;
            page_session_ = conv->session_id();
            for (const auto& message : std::exchange(backlog_, {})) pass_down_locked(message);
        }
        // ended() cancels the conversation, which ends this wait.
        for (;;) {
            auto message = conv->next(std::nullopt);
            if (!message) break;
            pass_up(std::move(*message));
        }
        std::lock_guard lock(mu_);
        end_locked();
    }

    // A message of the browser for the front-end: a reply under the front-end's own id, the
    // page's messages without our session's id, its children's with theirs.
    void pass_up(nlohmann::json message) {
        if (!message.is_object()) return;
        std::string session;
        if (auto it = message.find("sessionId"); it != message.end() && it->is_string()) session = it->get<std::string>();
        std::lock_guard lock(mu_);
        if (finished_) return;
        if (session == page_session_) message.erase("sessionId");
        if (auto id = message.find("id"); id != message.end()) {
            if (!id->is_number_integer()) return;
            auto it = pending_.find(id->get<int>());
            if (it == pending_.end()) return;
            *id = std::move(it->second);
            pending_.erase(it);
        } else {
            follow_children(message);
        }
        push_locked(message);
    }

    // Under mu_: the frames and workers attached inside the page (the front-end asks for them)
    // are read here too, and forgotten when they go.
    void follow_children(const nlohmann::json& event) {
        auto* method = json_at(event, "/method");
        auto* child = json_at(event, "/params/sessionId");
        if (!method || !method->is_string() || !child || !child->is_string()) return;
        const auto& id = child->get_ref<const std::string&>();
        if (*method == "Target.attachedToTarget") {
            if (children_.size() >= limits::kDevtoolsChildSessions) return end_locked();
            children_.insert(id);
            conv_->adopt(id);
        } else if (*method == "Target.detachedFromTarget") {
            children_.erase(id);
            conv_->release(id);
        }
    }

    // Under mu_: a message of the front-end, a request in the page's session or a child's, passed
    // down if it keeps to the tab; anything that is no request is dropped.
    void pass_down_locked(const std::string& text) {
        auto request = core::parse_json(text);
        if (!request.is_object()) return;
        auto id = request.find("id");
        if (id == request.end() || !id->is_number_integer()) return;
        auto method = request.find("method");
        auto params = request.find("params");
        std::string session;
        if (auto s = request.find("sessionId"); s != request.end() && s->is_string()) session = s->get<std::string>();
        if (finished_ || !conv_) return;
        if (method == request.end() || !method->is_string() || (params != request.end() && !params->is_object()))
            return push_locked(error_reply(*id, session, -32600, "Message must have string 'method' and object 'params'"));
        if (!session.empty() && !children_.contains(session))
            return push_locked(error_reply(*id, session, -32001, "Session with given id not found."));
        const auto& name = method->get_ref<const std::string&>();
        const auto args = params == request.end() ? nlohmann::json::object() : *params;
        if (!devtools_request_relayed(name, args))
            return push_locked(error_reply(*id, session, -32601, fmt::format("'{}' wasn't found", name)));
        if (pending_.size() >= limits::kDevtoolsPendingRequests) return end_locked();
        // The reply may come before send returns: its id is noted first.
        auto client_id = *id;
        auto sent = conv_->send_in(session, name, args, [&](int pipe_id) { pending_[pipe_id] = client_id; });
        if (!sent) end_locked();
    }

    // Under mu_.
    void push_locked(const nlohmann::json& message) {
        auto text = core::dump_json(message, -1, core::JsonText::utf8_replaced);
        queued_ += text.size();
        if (queued_ > limits::kDevtoolsQueuedBytes) overflow_ = true;
        else out_.push_back(std::move(text));
        if (wake_) wake_();
    }
    void end_locked() {
        finished_ = true;
        if (wake_) wake_();
    }

    const CdpTarget page_;
    std::mutex mu_;
    std::function<void()> wake_;
    std::shared_ptr<CdpConversation> conv_;
    std::string page_session_;
    std::vector<std::string> backlog_;
    std::map<int, nlohmann::json> pending_;  // the pipe's id → the front-end's
    std::set<std::string> children_;
    std::deque<std::string> out_;
    std::size_t queued_ = 0;
    bool overflow_ = false;
    bool finished_ = false;
};

std::string random_token() {
    std::array<std::uint8_t, limits::kDevtoolsTokenBytes> bytes{};
    if (!core::os_random_bytes(bytes)) return {};
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

bool own_user(int fd) {
    auto uid = ssh::loopback_peer_uid(fd);
    return uid && *uid == ::geteuid();
}

}  // namespace

struct DevtoolsRelay::State {
    CdpTarget page;
    std::string target;  // "/devtools/page/<token>"
    std::shared_ptr<http::Server> server;
    std::mutex mu;
    std::weak_ptr<RelaySession> current;  // the one front-end's connection

    bool admits(const http::ServerRequest& head) {
        const auto* upgrade = head.header("Upgrade");
        const auto* origin = head.header("Origin");
        // Each part is judged, whatever an earlier one gave, and the path without an early exit.
        bool ok = secrets::constant_time_equal(head.target, target);
        ok &= head.method == "GET";
        ok &= upgrade && core::ascii_lower(*upgrade) == "websocket";
        ok &= origin && *origin == kFrontEndOrigin;
        return ok;
    }
};

Fallible<std::shared_ptr<DevtoolsRelay>> DevtoolsRelay::start(CdpTarget page) {
    auto state = std::make_shared<State>();
    state->page = std::move(page);
    const auto token = random_token();
    if (token.empty()) return std::unexpected(std::string("no random bytes for the relay's token"));
    state->target = "/devtools/page/" + token;
    auto listener = TRY(http::bind_listener("127.0.0.1", 0));
    std::weak_ptr<State> weak = state;
    const auto not_found = [] { return http::ServerReply::text(404, "not found"); };
    http::ServerOptions options;
    options.body_limit = 0;
    options.admit_socket = own_user;
    options.untrusted_connections = limits::kDevtoolsUnprovenConnections;
    // Every peer is 127.0.0.1: the total's own rule (the oldest idle one makes room) is the one that holds.
    options.untrusted_per_address = limits::kDevtoolsUnprovenConnections + 1;
    options.check_head = [weak, not_found](http::ServerRequest head, http::HeadSender verdict) {
        http::HeadVerdict v;
        auto s = weak.lock();
        if (s && s->admits(head)) v.trusted = true;
        else v.refusal = not_found();
        std::move(verdict).send(std::move(v));
    };
    auto handler = [weak, not_found](http::ServerRequest, http::ReplySender reply) {
        auto s = weak.lock();
        if (!s) return std::move(reply).send(not_found());
        // One front-end at a time: a newer one (the same front-end reloaded) takes the place.
        auto session = std::make_shared<RelaySession>(s->page);
        std::shared_ptr<RelaySession> previous;
        {
            std::lock_guard lock(s->mu);
            previous = s->current.lock();
            s->current = session;
        }
        if (previous) previous->close();
        std::move(reply).upgrade(std::move(session));
    };
    state->server = http::Server::start(std::move(listener), std::move(handler), std::move(options), nullptr);
    return std::shared_ptr<DevtoolsRelay>(new DevtoolsRelay(state));
}

DevtoolsRelay::~DevtoolsRelay() { stop(); }

std::string DevtoolsRelay::front_end_address() const { return fmt::format("127.0.0.1:{}{}", port(), state_->target); }

std::uint16_t DevtoolsRelay::port() const { return state_->server->port(); }

bool DevtoolsRelay::connected() const {
    std::shared_ptr<RelaySession> current;
    {
        std::lock_guard lock(state_->mu);
        current = state_->current.lock();
    }
    return current && current->open();
}

void DevtoolsRelay::stop() { state_->server->stop(); }

}  // namespace tarnlex::browser
