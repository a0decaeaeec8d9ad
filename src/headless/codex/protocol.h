#pragma once
// The JSON-RPC 2.0 wire of `codex app-server --stdio`: request ids, error objects, the frames we
// write, the line assembler that cuts the child's output into lines (8 MiB at most each) and the
// classification of one incoming line.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tarnlex::headless::codex {

// An id in either direction: ours are integers from 1; the child's own requests may use strings.
struct RequestId {
    std::variant<std::int64_t, std::string> value;
    bool is_integer() const { return std::holds_alternative<std::int64_t>(value); }
    std::int64_t integer() const { return std::get<std::int64_t>(value); }
    nlohmann::json to_json() const;
    // The bare integer or the bare string.
    std::string display() const;
    bool operator==(const RequestId&) const = default;
    auto operator<=>(const RequestId&) const = default;
};
// An integer that fits a signed 64-bit value, or a string; anything else is no id.
std::optional<RequestId> request_id_from(const nlohmann::json& value);

struct RpcError {
    std::int64_t code = 0;
    std::string message;
    std::optional<nlohmann::json> data;  // the key is left out when absent
    nlohmann::json to_json() const;
};

// Outgoing frames, each one compact line with its "\n".
std::string encode_request(std::int64_t id, const std::string& method, const nlohmann::json& params);
std::string encode_notification(const std::string& method, const std::optional<nlohmann::json>& params);
std::string encode_response(const RequestId& id, const nlohmann::json& result);
std::string encode_error_response(const RequestId& id, const RpcError& error);

struct Incoming {
    enum class Kind { Response, ServerRequest, Notification, Unrecognized };
    Kind kind = Kind::Unrecognized;
    RequestId id;                         // responses and server requests
    std::optional<nlohmann::json> result; // a response: its result, or
    std::optional<RpcError> error;        //             its error
    std::string method;                   // server requests and notifications
    std::optional<nlohmann::json> params; // absent when the message has none
    std::string raw;                      // unrecognized: the line unchanged
};
Incoming classify(std::string_view line);

// The longest line kept; a longer one is dropped up to its line feed.
inline constexpr std::size_t kMaxLineBytes = 8'388'608;

// Cuts a byte stream into lines: a trailing CR is removed, empty lines skipped, invalid UTF-8
// replaced. A line over the limit is discarded with everything up to its line feed. A line is
// handed over as a view valid for the call only (into the piece fed when it lies wholly there).
class LineAssembler {
public:
    explicit LineAssembler(std::size_t limit = kMaxLineBytes) : limit_(limit) {}
    void feed(const char* data, std::size_t size, const std::function<void(std::string_view)>& on_line);
    // What is left when the stream ends (an unterminated last line), decoded; empty when nothing.
    std::string finish();
    std::uint64_t discarded() const { return discarded_; }

private:
    void line(std::string_view text, const std::function<void(std::string_view)>& on_line);

    std::size_t limit_;
    std::string buffer_;
    std::string repaired_;
    bool discarding_ = false;
    std::uint64_t discarded_ = 0;
};

}  // namespace tarnlex::headless::codex
