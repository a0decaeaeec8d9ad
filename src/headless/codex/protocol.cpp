/*
 * Turns JSON-RPC messages into lines and lines back into messages. Outgoing, the encode functions
 * build an object through one shared helper and pass it to providers::codex::frame_line. Incoming,
 * the assembler collects raw bytes across calls until a line feed completes a line, repairs its
 * UTF-8 if needed and gives it to a callback; classification then sorts one such line by its id,
 * method, error and result members. The assembler carries state between calls, so the pieces of
 * one stream must be fed in order, with finish called last.
 */
#include "headless/codex/protocol.h"

#include <fmt/format.h>
#include <cstring>
#include <limits>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"
#include "providers/codex/app_server_wire.h"

namespace tarnlex::headless::codex {

using nlohmann::json;

namespace {

constexpr std::string_view kProtocolLog = "codex_appserver::protocol";

std::optional<std::int64_t> as_int64(const json& v) {
    // The unsigned test comes first because nlohmann's is_number_integer also holds for unsigned
    // values. 9223372036854775808, one above the signed maximum, would otherwise come out
    // negative; here it gives nothing, as does a fraction such as 1.0.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// The error member as an RpcError: an object {code, message, data?} or an array [code, message, data?].
std::variant<RpcError, std::string> decode_error(const json& v) {
    const json* code = nullptr;
    const json* message = nullptr;
    const json* data = nullptr;
    if (v.is_object()) {
        auto c = v.find("code"), m = v.find("message"), d = v.find("data");
        if (c == v.end()) return std::string("missing field `code`");
        if (m == v.end()) return std::string("missing field `message`");
        code = &*c;
        message = &*m;
        if (d != v.end()) data = &*d;
    } else if (v.is_array()) {
        if (v.size() < 2 || v.size() > 3) return fmt::format("invalid length {}, expected 2 or 3 elements", v.size());
        code = &v[0];
        message = &v[1];
        if (v.size() == 3) data = &v[2];
    } else {
        return fmt::format("invalid type: {}, expected struct RpcError", v.type_name());
    }
    auto c = as_int64(*code);
    if (!c) return fmt::format("invalid type: {}, expected i64", code->type_name());
    if (!message->is_string()) return fmt::format("invalid type: {}, expected a string", message->type_name());
    RpcError e{*c, message->get<std::string>(), std::nullopt};
    // A null data counts as absent, so RpcError::to_json leaves the key out.
    if (data && !data->is_null()) e.data = *data;
    return e;
}

json frame(std::initializer_list<std::pair<const char*, json>> members) {
    json out = {{"jsonrpc", "2.0"}};
    for (const auto& [k, v] : members) out[k] = v;
    return out;
}

}  // namespace

json RequestId::to_json() const {
    if (is_integer()) return integer();
    return std::get<std::string>(value);
}

std::string RequestId::display() const {
    if (is_integer()) return std::to_string(integer());
    return std::get<std::string>(value);
}

std::optional<RequestId> request_id_from(const json& value) {
    if (auto i = as_int64(value)) return RequestId{*i};
    if (value.is_string()) return RequestId{value.get<std::string>()};
    return std::nullopt;
}

json RpcError::to_json() const {
    json out = {{"code", code}, {"message", message}};
    if (data) out["data"] = *data;
    return out;
}

std::string encode_request(std::int64_t id, const std::string& method, const json& params) {
    return providers::codex::frame_line(frame({{"id", id}, {"method", method}, {"params", params}}));
}

// No params leaves the key out, while a JSON null held in the optional is written as null.
std::string encode_notification(const std::string& method, const std::optional<json>& params) {
    json out = frame({{"method", method}});
    if (params) out["params"] = *params;
    return providers::codex::frame_line(out);
}

std::string encode_response(const RequestId& id, const json& result) {
    return providers::codex::frame_line(frame({{"id", id.to_json()}, {"result", result}}));
}

std::string encode_error_response(const RequestId& id, const RpcError& error) {
    return providers::codex::frame_line(frame({{"id", id.to_json()}, {"error", error.to_json()}}));
}

// The kind starts as Unrecognized and changes only once a message is complete, so an early return
// needs to set just the raw line.
Incoming classify(std::string_view line) {
    Incoming in;
    json v = core::parse_json(line);
    if (v.is_discarded() || !v.is_object()) {
        in.raw = std::string(line);
        return in;
    }
    std::optional<RequestId> id;
    // An id that is null, a fraction or out of range counts as no id, so a message with a method
    // and such an id becomes a notification.
    if (auto it = v.find("id"); it != v.end()) id = request_id_from(*it);
    std::optional<std::string> method;
    if (auto it = v.find("method"); it != v.end() && it->is_string()) method = it->get<std::string>();
    if (auto it = v.find("params"); it != v.end()) in.params = std::move(*it);
    if (method) {
        in.method = std::move(*method);
        if (id) {
            in.kind = Incoming::Kind::ServerRequest;
            in.id = std::move(*id);
        } else {
            in.kind = Incoming::Kind::Notification;
        }
        return in;
    }
    if (!id) {
        // params were moved out before the kind was known; a result that is not a request or
        // notification must not carry them.
        in.params.reset();
        in.raw = std::string(line);
        return in;
    }
    if (auto it = v.find("error"); it != v.end()) {
        auto decoded = decode_error(*it);
        // An error that cannot be decoded still yields a Response under its id, with JSON-RPC's
        // internal error code -32603, so the request it answers can be paired with it.
        if (auto* e = std::get_if<RpcError>(&decoded)) in.error = std::move(*e);
        else in.error = RpcError{-32603, "无法解析的 error 对象: " + std::get<std::string>(decoded), std::nullopt};
    } else if (auto r = v.find("result"); r != v.end()) {
        in.result = std::move(*r);
    } else {
        in.params.reset();
        in.raw = std::string(line);
        return in;
    }
    in.kind = Incoming::Kind::Response;
    in.id = std::move(*id);
    in.params.reset();
    return in;
}

// Bytes of an unfinished line wait in buffer_ for the next call, and discarding_ remembers that
// the rest of an overlong line is still to be skipped.
void LineAssembler::feed(const char* data, std::size_t size, const std::function<void(std::string_view)>& on_line) {
    const char* p = data;
    const char* end = data + size;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* stop = nl ? nl : end;
        if (discarding_) {
            if (nl) discarding_ = false;
            p = nl ? nl + 1 : end;
            continue;
        }
        const auto piece = static_cast<std::size_t>(stop - p);
        // Checked before anything is appended, so the buffer never grows past the limit. With a
        // limit of 10 and 6 bytes held, a piece of 4 is kept and a piece of 5 drops the line. A
        // trailing CR counts towards the length.
        if (buffer_.size() + piece > limit_) {
            core::log::warn(kProtocolLog, "codex app-server 单帧超过 {} 字节，丢弃该帧", limit_);
            buffer_.clear();
            buffer_.shrink_to_fit();
            ++discarded_;
            // If the line feed is already in this piece, the overlong line ends here and the next
            // one is read normally; otherwise skipping goes on into later calls.
            discarding_ = nl == nullptr;
            p = nl ? nl + 1 : end;
            continue;
        }
        if (!nl) {
            buffer_.append(p, piece);
            break;
        }
        // A line that lies wholly in this piece is read where it is.
        if (buffer_.empty()) {
            line(std::string_view(p, piece), on_line);
        } else {
            buffer_.append(p, piece);
            line(buffer_, on_line);
            // Cleared only after the callback, whose view points into this buffer.
            buffer_.clear();
        }
        p = nl + 1;
    }
}

// UTF-8 is checked on the whole line rather than per piece, so a character split between two reads
// is joined before the check. A line holding only a CR is skipped as empty.
void LineAssembler::line(std::string_view text, const std::function<void(std::string_view)>& on_line) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) return;
    if (!core::first_invalid_utf8(text)) return on_line(text);
    // Kept in a member so that the view stays valid during the callback; the next line needing
    // repair overwrites it.
    repaired_ = core::lossy_utf8(text);
    on_line(repaired_);
}

// The rest of an overlong line is not returned. Unlike a line passed to the callback, the
// remainder keeps a trailing CR. The buffer and the skipping state are reset, but the count of
// discarded lines stays.
std::string LineAssembler::finish() {
    std::string rest = discarding_ || buffer_.empty() ? std::string() : core::lossy_utf8(buffer_);
    buffer_.clear();
    discarding_ = false;
    return rest;
}

}  // namespace tarnlex::headless::codex
