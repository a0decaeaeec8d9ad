/*
 * Turns a command's result into one Reply and hands it to the transport's sink. The answering
 * methods, the destructor and move assignment go through send, which empties sink_ before it calls
 * the sink. An empty sink_ is therefore the mark of a responder that has answered or was moved
 * from.
 */
#include "ipc/responder.h"

#include "core/json_utils.h"
#include "core/log.h"
#include "ipc/decode.h"

namespace tarnlex::ipc {
namespace {

constexpr std::string_view kResponderLogTarget = "tarnlex_lib::cmd_dispatch";

// The value's text, or a rejection when it cannot be written (invalid UTF-8 in a string).
template <class Json>
Reply resolved_reply(const Json& value) {
    try {
        return Reply{.kind = Reply::Kind::resolved, .json = core::dump_json(value)};
    } catch (const std::exception& e) {
        return Reply{.kind = Reply::Kind::rejected, .message = json_error_text(e)};
    }
}

}  // namespace

std::string Reply::rejection_json() const {
    return core::dump_json(nlohmann::json(message), -1, core::JsonText::utf8_replaced);
}

Responder& Responder::operator=(Responder&& other) noexcept {
    // Without this test a self-assignment would reject its own pending call.
    if (this != &other) {
        // The old call is answered while its sink is still here; overwriting sink_ first would
        // leave its caller waiting.
        if (sink_) send(Reply{.kind = Reply::Kind::rejected, .message = "internal error: call replaced before its answer"});
        command_ = std::move(other.command_);
        sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
}

Responder::~Responder() {
    if (!sink_) return;
    core::log::error(kResponderLogTarget, "command {} finished without an answer", command_);
    send(Reply{.kind = Reply::Kind::rejected, .message = "internal error: command " + command_ + " gave no answer"});
}

void Responder::send(Reply reply) {
    if (!sink_) {
        // Reachable only by answering a moved-from responder: a programming error, made loud.
        core::log::error(kResponderLogTarget, "command {} answered twice; the second answer is dropped", command_);
        return;
    }
    // Emptied before the call, so a sink that comes back to this responder finds it answered. The
    // exchange also matters because a moved-from move_only_function is in an unspecified state and
    // could still test as full.
    auto sink = std::exchange(sink_, nullptr);
    sink(std::move(reply));
}

void Responder::resolve(const nlohmann::json& value) && { send(resolved_reply(value)); }

void Responder::resolve(const nlohmann::ordered_json& value) && { send(resolved_reply(value)); }

void Responder::resolve_json_text(std::string text) && {
    send(Reply{.kind = Reply::Kind::resolved, .json = std::move(text)});
}

void Responder::resolve_bytes(Bytes body) && {
    send(Reply{.kind = Reply::Kind::resolved_bytes, .bytes = std::move(body)});
}

void Responder::reject(std::string message) && {
    send(Reply{.kind = Reply::Kind::rejected, .message = std::move(message)});
}

}  // namespace tarnlex::ipc
