#pragma once
// The one-shot answer of a call. Answering consumes the responder; one that is dropped unanswered
// answers with an internal error itself and logs it, so a call can neither hang nor be answered twice.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tarnlex::ipc {

using Bytes = std::vector<std::uint8_t>;

// A command's value of type T already written as compact JSON text in T's form, answered as it
// is: for replies of many MiB (pictures as data URLs) that a document would only copy and escape
// again. The page is told T's type.
template <class T>
struct JsonReply {
    std::string text;
};

// What a transport receives for one call.
struct Reply {
    enum class Kind { resolved, resolved_bytes, rejected };
    Kind kind = Kind::rejected;
    std::string json;     // resolved: the value as compact JSON text
    Bytes bytes;          // resolved_bytes: the body exactly as the command gave it
    std::string message;  // rejected: the rejection string

    // The rejection as JSON text (a JSON string); invalid UTF-8 is replaced, never thrown.
    std::string rejection_json() const;
};

class Responder {
public:
    using Sink = std::move_only_function<void(Reply)>;

    Responder() = default;
    // command names the call in the log line of a dropped responder.
    Responder(std::string command, Sink sink) : command_(std::move(command)), sink_(std::move(sink)) {}
    Responder(Responder&& other) noexcept
        : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    // Resolves with the value's JSON text; a value that cannot be serialised rejects with the
    // serialiser's error text instead.
    void resolve(const nlohmann::json& value) &&;
    // Records keep their declared field order on the wire.
    void resolve(const nlohmann::ordered_json& value) &&;
    void resolve(std::nullptr_t) && { std::move(*this).resolve(nlohmann::json(nullptr)); }
    void resolve_bytes(Bytes body) &&;
    // The value's compact JSON text, trusted as such.
    void resolve_json_text(std::string text) &&;
    void reject(std::string message) &&;

    // True until the responder has answered (or was moved from).
    explicit operator bool() const { return static_cast<bool>(sink_); }
    const std::string& command() const { return command_; }

private:
    void send(Reply reply);
    std::string command_;
    Sink sink_;
};

}  // namespace tarnlex::ipc
