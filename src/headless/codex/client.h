#pragma once
// The client of one `codex app-server --stdio` child: it owns the child (its own process group,
// killed as one) and its three pipes, each served by a thread of its own (writer, stdout reader,
// stderr reader), pairs our requests with their answers, keeps the child's own requests until
// they are answered or their deadline answers them, and hands everything else on as events.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/child_env.h"
#include "headless/codex/channel.h"
#include "headless/codex/delta.h"
#include "headless/codex/protocol.h"
#include "providers/codex/app_server_wire.h"

namespace tarnlex::headless::codex {

// What the client hands on, in the order it learned of it.
struct ClientEvent {
    enum class Kind { Notification, ServerRequest, ReverseTimedOut, Stderr, Exited, Unrecognized };
    Kind kind = Kind::Notification;
    std::string method;                    // notification, server request, reverse timed out
    std::optional<nlohmann::json> params;  // notification, server request (absent when none)
    std::optional<DeltaFields> delta;      // a delta notification read without its params
    RequestId id;                          // server request, reverse timed out
    std::string text;                      // stderr: the line; unrecognized: the raw line
    std::optional<int> code;               // exited: the exit code, when known
};
using EventQueue = Channel<ClientEvent>;

// A delta read from the child, added to the events of its read: joined to the last of them when
// it goes on it, else a new event.
void add_delta(std::vector<ClientEvent>& events, const DeltaMethod& method, const DeltaFields& fields);

struct ClientError {
    enum class Kind { Process, Exited, Write, Json, Rpc, Timeout, Closed, UnknownServerRequest };
    Kind kind = Kind::Closed;
    std::optional<RpcError> rpc;  // Rpc: the child's error
    std::string text;             // the display text
    const std::string& display() const { return text; }
};
template <class T>
using ClientResult = std::expected<T, ClientError>;

struct ClientConfig {
    std::string program;
    std::vector<std::string> args;
    core::EnvMap env;  // added to the child's environment
    std::optional<std::string> cwd;
    providers::codex::ClientIdentity identity;
    std::chrono::milliseconds request_timeout{60'000};
    std::chrono::milliseconds server_request_timeout{300'000};
    std::chrono::milliseconds exit_code_wait{2'000};
    std::chrono::milliseconds kill_wait{5'000};
    // The result sent for a server request left unanswered; none: an error answer (-32000).
    std::optional<nlohmann::json> auto_answer;
};

class AppServerClient {
public:
    struct Inner;
    // Starts the child and its threads; the events go to the returned client's event queue.
    static ClientResult<std::shared_ptr<AppServerClient>> start(const ClientConfig& config);
    // The child never outlives its client: stdin closed, the group killed if still running.
    ~AppServerClient();
    AppServerClient(const AppServerClient&) = delete;
    AppServerClient& operator=(const AppServerClient&) = delete;

    // Taken once, by the pump.
    std::shared_ptr<EventQueue> events() const;

    ClientResult<nlohmann::json> send_request(const std::string& method, const nlohmann::json& params,
                                              std::chrono::milliseconds timeout);
    ClientResult<nlohmann::json> request(const std::string& method, const nlohmann::json& params);
    ClientResult<void> notify(const std::string& method, const std::optional<nlohmann::json>& params);
    ClientResult<void> respond(const RequestId& id, const nlohmann::json& result);
    ClientResult<void> respond_error(const RequestId& id, const RpcError& error);

    bool is_alive() const;
    std::uint32_t pid() const;
    std::vector<std::string> stderr_tail() const;
    // After the child has gone: waits (bounded) for its stderr to end so its last words are in.
    std::vector<std::string> final_stderr_tail() const;
    // Closes stdin, waits up to grace for the child, then kills it; the exit code when known.
    ClientResult<std::optional<int>> shutdown(std::chrono::milliseconds grace);
    // Ends the child's whole process group.
    ClientResult<void> kill();

    explicit AppServerClient(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

private:
    std::shared_ptr<Inner> inner_;
};

// The display texts of the client's failures.
std::string exited_text(std::optional<int> code, const std::vector<std::string>& tail);
std::string optional_code(std::optional<int> code);  // "Some(n)" or "None"
std::string join_lines(const std::vector<std::string>& lines, std::string_view sep);

}  // namespace tarnlex::headless::codex
