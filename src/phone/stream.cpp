/*
 * Feeds a terminal's output to a phone's WebSocket as text frames. open_stream checks the upgrade
 * request and the id, subscribes to the terminal and registers the new stream under its device.
 * After start() has set the wake callback, each take() yields at most one frame: the hello first,
 * then text held back behind a lag notice, then fresh output, until the terminal closes or the
 * device is revoked. Revocation reaches a stream through the registry, which sets an atomic flag
 * and wakes it.
 */
#include "phone/stream.h"

#include <fmt/format.h>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"
#include "phone/router.h"
#include "phone/terminals.h"
#include "pty/output_broadcast.h"

namespace tarnlex::phone {
namespace {

constexpr std::string_view kStreamLogTarget = "tarnlex_lib::remote::ws";

// Bytes at the end that begin a character whose remaining bytes have not come yet (0 to 3).
std::size_t unfinished_tail(std::string_view bytes) {
    // Walks back over continuation bytes to the last lead byte and compares the length it
    // announces with the bytes present. For a block ending in E4 BD, the second step back finds
    // E4, which needs 3 bytes and has 2, so 2 is returned.
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xC0) == 0x80) continue;
        // C0, C1 and F5 to FF cannot begin a valid character, so they get 0 like ASCII and are not
        // held back to wait for bytes that cannot complete them.
        const std::size_t need = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        return need > back ? back : 0;
    }
    // Reached when the bytes looked at are all continuation bytes, as at the end of a complete
    // four-byte character, or when the input is empty.
    return 0;
}

// "Connection: keep-alive, Upgrade" names the token in any case, among others.
bool header_has_token(const http::ServerRequest& request, std::string_view name, std::string_view token) {
    // Headers are all searched because a name may occur more than once. Only the request's side is
    // lowered, so `name` and `token` must be passed in lower case.
    for (const auto& [key, value] : request.headers) {
        if (core::ascii_lower(key) != name) continue;
        std::string_view rest = value;
        for (;;) {
            const auto comma = rest.find(',');
            if (core::ascii_lower(core::trim(std::string(rest.substr(0, comma)))) == token) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

// notice("lagged", "skipped", 3) gives an object with "skipped" 3 and "type" "lagged".
std::string notice(std::string_view type, std::string_view key, std::uint64_t value) {
    nlohmann::json body{{std::string(key), value}, {"type", type}};
    return core::dump_json(body);
}

}  // namespace

std::string Utf8Stream::decode(std::string_view bytes) {
    std::string joined;
    if (!carry_.empty()) {
        // The exchange empties carry_ before it is refilled below. `bytes` then views `joined`,
        // which is why that string is declared outside this block.
        joined = std::exchange(carry_, {});
        joined.append(bytes);
        bytes = joined;
    }
    const std::size_t tail = unfinished_tail(bytes);
    carry_.assign(bytes.substr(bytes.size() - tail));
    return core::lossy_utf8(bytes.substr(0, bytes.size() - tail));
}

std::string Utf8Stream::flush() { return core::lossy_utf8(std::exchange(carry_, {})); }

TerminalStream::TerminalStream(std::uint32_t pty_id, std::shared_ptr<pty::OutputSubscription> subscription)
    : id_(pty_id), sub_(std::move(subscription)) {}

// Two things can wake the consumer: new output, through the subscription, and revoke(), which
// needs a copy of the callback for itself.
void TerminalStream::start(std::function<void()> wake) {
    {
        std::lock_guard lock(wake_mutex_);
        wake_ = wake;
    }
    sub_->set_wake(std::move(wake));
}

void TerminalStream::revoke() {
    // Set before the callback runs, so the take() it causes already sees the flag. If start() has
    // not run yet there is nothing to call, and the flag alone ends the stream at its first
    // take().
    revoked_ = true;
    std::function<void()> wake;
    {
        std::lock_guard lock(wake_mutex_);
        wake = wake_;
    }
    if (wake) wake();
}

http::WebSocketSource::Next TerminalStream::take() {
    using Kind = Next::Kind;
    // Tested before everything else, so a revoked stream sends neither held text nor further
    // output.
    if (revoked_) return {Kind::End, {}};
    if (!hello_sent_) {
        hello_sent_ = true;
        core::log::info(kStreamLogTarget, "[remote-ws] pty {} 客户端已连接", id_);
        return {Kind::Text, notice("hello", "pty_id", id_)};
    }
    // This text was taken from the subscription together with a lag notice, so it must go out
    // before any newer block is fetched.
    if (held_) return {Kind::Text, *std::exchange(held_, std::nullopt)};
    for (;;) {
        // The zero time-out keeps take() from waiting; Idle hands control back until the callback
        // reports more.
        auto got = sub_->recv(std::chrono::milliseconds(0));
        if (got.status == pty::OutputSubscription::Status::Timeout) return {Kind::Idle, {}};
        if (got.status == pty::OutputSubscription::Status::Closed) {
            // A character still unfinished at the end goes out first. The flush leaves nothing
            // behind, so a later call that finds the subscription closed sends the closed notice.
            if (auto tail = text_.flush(); !tail.empty()) return {Kind::Text, std::move(tail)};
            return {Kind::Last, notice("closed", "pty_id", id_)};
        }
        const auto& block = *got.block;
        const std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size());
        if (got.lost_before > 0) {
            // What was held back belonged to a lost block: it can never be finished.
            text_.drop();
            auto text = text_.decode(bytes);
            if (!text.empty()) held_ = std::move(text);
            return {Kind::Text, notice("lagged", "skipped", got.lost_before)};
        }
        // A block may hold only the start of a character and decode to nothing; the loop then
        // takes the next block instead of sending an empty frame.
        if (auto text = text_.decode(bytes); !text.empty()) return {Kind::Text, std::move(text)};
    }
}

void TerminalStream::ended(Ending why, const std::string& detail) {
    switch (why) {
        case Ending::Done:
            // Both a revoked device and a closed terminal end as Done, and only the flag tells
            // them apart.
            if (revoked_)
                core::log::info(kStreamLogTarget, "[remote-ws] pty {} 设备已撤销，断开 WS", id_);
            else
                core::log::info(kStreamLogTarget, "[remote-ws] pty {} 已关闭，断开 WS", id_);
            break;
        case Ending::PeerClosed:
            core::log::info(kStreamLogTarget, "[remote-ws] pty {} 客户端主动关闭", id_);
            break;
        case Ending::ReadFailed:
            core::log::warn(kStreamLogTarget, "[remote-ws] pty {} 接收错误: {}", id_, detail);
            break;
        case Ending::WriteFailed:
            core::log::info(kStreamLogTarget, "[remote-ws] pty {} 客户端断开（写失败）", id_);
            break;
        case Ending::Stopped:
            core::log::info(kStreamLogTarget, "[remote-ws] pty {} 网关停止，断开 WS", id_);
            break;
    }
}

void StreamRegistry::add(const std::optional<std::string>& device_id, const std::shared_ptr<TerminalStream>& stream) {
    std::lock_guard lock(mutex_);
    // Streams do not unregister themselves; entries of those already destroyed are swept out here,
    // whenever another is added.
    std::erase_if(streams_, [](const auto& entry) { return entry.second.expired(); });
    streams_.emplace_back(device_id, stream);
}

// Live streams are collected under the lock and revoked after it is released, so no wake callback
// runs while the registry is locked. The shared pointers keep each one alive until then. Streams
// opened without a device id never match.
std::size_t StreamRegistry::revoke_device(const std::string& device_id) {
    std::vector<std::shared_ptr<TerminalStream>> ending;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [device, weak] : streams_)
            if (device == device_id)
                if (auto stream = weak.lock()) ending.push_back(std::move(stream));
    }
    for (auto& stream : ending) stream->revoke();
    return ending.size();
}

std::optional<http::ServerReply> upgrade_refusal(const http::ServerRequest& request) {
    using http::ServerReply;
    if (request.method != "GET") return ServerReply::text(405, "Request method must be `GET`");
    if (!header_has_token(request, "connection", "upgrade")) return ServerReply::text(400, "Connection header did not include 'upgrade'");
    if (!header_has_token(request, "upgrade", "websocket")) return ServerReply::text(400, "`Upgrade` header did not include 'websocket'");
    const std::string* version = request.header("sec-websocket-version");
    if (!version || core::trim(*version) != "13") return ServerReply::text(400, "`Sec-WebSocket-Version` header did not include '13'");
    if (!request.header("sec-websocket-key")) return ServerReply::text(400, "`Sec-WebSocket-Key` header missing");
    // Only an HTTP/1.1 connection can be taken over.
    if (request.version < 11)
        return ServerReply::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    return std::nullopt;
}

std::expected<std::shared_ptr<http::WebSocketSource>, http::ServerReply> open_stream(const PhoneRequest& request) {
    if (auto refusal = upgrade_refusal(request.http)) return std::unexpected(std::move(*refusal));
    const std::string& raw = request.params.at("id");
    auto id = parse_terminal_id(raw);
    if (!id) return std::unexpected(http::ServerReply::text(400, fmt::format("Invalid URL: Cannot parse `{}` to a `u32`", raw)));
    // Subscribed before the handshake: output made meanwhile waits and follows the hello.
    auto sub = subscribe_terminal(request.ctx.services, *id);
    if (!sub) return std::unexpected(http::ServerReply::json(404, {{"error", fmt::format("pty {} not found: {}", *id, sub.error())}}));
    auto stream = std::make_shared<TerminalStream>(*id, std::move(*sub));
    // The registry keeps only a weak pointer, so the returned one is what keeps the stream alive.
    request.ctx.streams.add(request.device_id, stream);
    return stream;
}

}  // namespace tarnlex::phone
