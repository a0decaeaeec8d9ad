/*
 * Keeps one socket connection to the PTY host and shares it between calling threads and a
 * background reader. A call queues a slot and writes its request under one lock, and the reader
 * hands ordinary replies to the slots in queue order, while output, gap and exit frames go to the
 * sink registered for their session. A supervisor thread owns each connection in turn: it runs the
 * reader, waits for it to end, then reconnects with growing pauses and resumes the subscriptions
 * from the recorded offsets. start() comes after a successful open_pipe_and_hello(), and stop()
 * ends both threads.
 */
#include "pty/rpc_client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "core/json_utils.h"
#include "core/log.h"
#include "pty/endpoint.h"

namespace tarnlex::pty::rpc {
namespace {
constexpr const char* kRpcClientLogTarget = "tarnlex_lib::pty_backend::rpc_client";
}

// Meeting point of one call() and the reader. It is shared by pointer, so it outlives whichever
// side lets go first.
struct RpcClient::ReplySlot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<PtyResponse> reply;
    bool dropped = false;

    void complete(PtyResponse r) {
        {
            std::lock_guard lock(mu);
            reply = std::move(r);
        }
        cv.notify_all();
    }
    void drop() {
        {
            std::lock_guard lock(mu);
            dropped = true;
        }
        cv.notify_all();
    }
    // Blocks with no time limit until complete() or drop(). A reply wins if both have happened.
    // The reply is moved out, so wait once per slot.
    Fallible<PtyResponse> wait() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return reply || dropped; });
        if (reply) return std::move(*reply);
        return std::unexpected(kChannelClosed);
    }
};

// Can be repeated, since closed descriptors become -1. Once start() or supervise() has taken
// write_fd and left -1 here, this closes only the read side.
void Connection::close() {
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0) ::close(write_fd);
    read_fd = write_fd = -1;
    reader.reset();
}

// On success the caller owns both descriptors, and on failure none stay open. The reader must
// travel with the connection: it may already have buffered bytes that follow the welcome frame.
Fallible<Connection> open_pipe_and_hello(const std::string& endpoint, const Deadline& deadline) {
    auto path = TRY(endpoint_path(endpoint));
    Connection c;
    c.read_fd = TRY(connect_endpoint(path));
    // A second descriptor for the same socket lets the write side be closed under writer_mu_ while
    // the read side is still in use.
    c.write_fd = ::dup(c.read_fd);
    if (c.write_fd < 0) {
        // The text is built before close(), which may overwrite errno.
        std::string e = "connect to pty-host: " + os_error_text(errno);
        c.close();
        return std::unexpected(e);
    }
    c.reader = std::make_unique<FdReader>(c.read_fd);
    if (auto w = write_request(c.write_fd, request::Hello{pty::limits::kProtocolVersion, pty::limits::kClientName}); !w) {
        c.close();
        return std::unexpected(w.error());
    }
    // The deadline bounds this wait for the reply; the connect and the write above are not given
    // it.
    auto reply = read_one_frame(*c.reader, deadline);
    if (!reply) {
        c.close();
        return std::unexpected(reply.error());
    }
    if (!std::holds_alternative<response::Welcome>(*reply)) {
        c.close();
        return std::unexpected("unexpected hello response: " + debug_string(*reply));
    }
    c.host_version = std::get<response::Welcome>(*reply).version;
    return c;
}

RpcClient::RpcClient(std::string endpoint, pty::EmitFn emit, ConnectTimings timings)
    : endpoint_(std::move(endpoint)), emit_(std::move(emit)), timings_(timings) {}

RpcClient::~RpcClient() { stop(); }

void RpcClient::emit(const std::string& event, const std::string& payload) {
    if (emit_) emit_(event, payload);
}

// Replies carry no request id here, so the n-th ordinary reply belongs to the n-th queued slot.
// Holding writer_mu_ over both the push and the write keeps queue order equal to wire order.
// Success means only that some reply came: the caller still has to check which alternative it
// holds.
Fallible<PtyResponse> RpcClient::call(const PtyRequest& request) {
    auto slot = std::make_shared<ReplySlot>();
    {
        std::lock_guard writer(writer_mu_);
        if (writer_fd_ < 0) return std::unexpected(kDisconnected);
        {
            // Queued before the write, because the reader could receive the reply before this
            // thread runs again.
            std::lock_guard pending(pending_mu_);
            pending_.push_back(slot);
        }
        if (auto w = write_request(writer_fd_, request); !w) {
            std::lock_guard pending(pending_mu_);
            // Pushes happen only under writer_mu_, so this slot is still last unless the reader
            // has already taken it.
            if (!pending_.empty() && pending_.back() == slot) pending_.pop_back();
            return std::unexpected(w.error());
        }
    }
    return slot->wait();
}

// Only for requests that bring no ordinary reply. Such a reply would go to the oldest waiting call
// and shift every later answer by one.
Fallible<void> RpcClient::send_without_reply(const PtyRequest& request) {
    std::lock_guard writer(writer_mu_);
    if (writer_fd_ < 0) return std::unexpected(kDisconnected);
    return write_request(writer_fd_, request);
}

Fallible<void> RpcClient::pace(const std::string& session_id, std::optional<std::uint64_t> read_to) {
    std::lock_guard writer(writer_mu_);
    if (writer_fd_ < 0) return std::unexpected(kDisconnected);
    // A host below the paced version is not sent the request, and the caller sees success.
    // host_version_ changes together with writer_fd_ under the same lock, so the check fits the
    // connection being written to.
    if (host_version_ < pty::limits::kPacedProtocolVersion) return {};
    return write_request(writer_fd_, request::Pace{session_id, read_to});
}

void RpcClient::add_subscriber(const std::string& session_id, std::shared_ptr<SessionSink> sink) {
    std::lock_guard lock(subscribers_mu_);
    subscribers_[session_id] = std::move(sink);
}

// The two locks are taken one after the other, not nested, so no lock order arises between them.
void RpcClient::forget(const std::string& session_id) {
    {
        std::lock_guard lock(subscribers_mu_);
        subscribers_.erase(session_id);
    }
    std::lock_guard lock(offsets_mu_);
    offsets_.erase(session_id);
}

// Stream position just past the last output received, or nothing if none was recorded or the
// session has exited.
std::optional<std::uint64_t> RpcClient::offset_of(const std::string& session_id) {
    std::lock_guard lock(offsets_mu_);
    auto it = offsets_.find(session_id);
    if (it == offsets_.end()) return std::nullopt;
    return it->second;
}

// Runs on the reader thread until the stream ends or can't be trusted, and returns the reason for
// the log. After a bad length or payload the next frame boundary is unknown, so the connection is
// given up.
std::string RpcClient::read_frames(FdReader& reader) {
    std::string error;
    // Frames larger than what the reader has buffered are assembled here; the room is kept.
    std::unique_ptr<std::uint8_t[]> assembled;
    std::size_t assembled_room = 0;
    for (;;) {
        std::uint8_t head[4];
        if (reader.read_exact(head, 4, std::nullopt, error) != FdReader::Status::Ok) return "connection_closed";
        // Little-endian length: bytes 00 01 00 00 give 256. The cast keeps a high top byte from
        // being shifted into the sign bit of an int.
        std::uint32_t len = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
        if (len > pty::limits::kMaxFrameBytes) {
            core::log::error(kRpcClientLogTarget, "[pty rpc] frame too large: {} bytes", len);
            return "frame_too_large";
        }
        // A frame already received whole is decoded where it lies: taking it leaves the reader's
        // buffer untouched until its next read.
        const std::uint8_t* frame = nullptr;
        if (auto whole = reader.buffered(); whole.size() >= len) {
            frame = whole.data();
            reader.consume(len);
        } else {
            // The room only grows: after a 9000-byte frame, one of 5000 reuses the same block.
            if (assembled_room < len) {
                assembled = std::make_unique_for_overwrite<std::uint8_t[]>(len);
                assembled_room = len;
            }
            if (reader.read_exact(assembled.get(), len, std::nullopt, error) != FdReader::Status::Ok) return "payload_eof";
            frame = assembled.get();
        }
        auto decoded = decode_response(frame, len);
        if (!decoded) {
            core::log::error(kRpcClientLogTarget, "[pty rpc] decode failed: {}", decoded.error());
            return "decode_failed";
        }
        // Returns a shared pointer, so push() runs without subscribers_mu_ and the sink stays
        // alive even if forget() removes it meanwhile.
        auto sink_of = [&](const std::string& id) -> std::shared_ptr<SessionSink> {
            std::lock_guard lock(subscribers_mu_);
            auto it = subscribers_.find(id);
            return it == subscribers_.end() ? nullptr : it->second;
        };
        if (auto* out = std::get_if<response::Output>(&*decoded)) {
            {
                std::lock_guard lock(offsets_mu_);
                // Offset 100 with 20 bytes records 120, where a re-subscription resumes. This must
                // precede the push, which moves the data away.
                offsets_[out->session_id] = out->offset + out->data.size();
            }
            if (auto sink = sink_of(out->session_id)) sink->push(std::move(*out));
        } else if (auto* gap = std::get_if<response::GapWarning>(&*decoded)) {
            nlohmann::json payload_json = {
                {"session_id", gap->session_id},
                {"requested_offset", gap->requested_offset},
                {"actual_offset", gap->actual_offset},
                {"missed_bytes", gap->actual_offset > gap->requested_offset ? gap->actual_offset - gap->requested_offset : 0}};
            if (auto sink = sink_of(gap->session_id)) sink->push(response::GapWarning(*gap));
            if (emit_) {
                // An exception leaving the reader thread would terminate the process.
                try {
                    emit_("pty-host-gap", core::dump_json(payload_json));
                } catch (const std::exception& e) {
                    core::log::warn(kRpcClientLogTarget, "[pty rpc] emit pty-host-gap failed: {}", e.what());
                }
            }
        } else if (auto* exited = std::get_if<response::Exited>(&*decoded)) {
            {
                std::lock_guard lock(offsets_mu_);
                // Only the offset goes; the sink stays registered until forget().
                offsets_.erase(exited->session_id);
            }
            if (auto sink = sink_of(exited->session_id)) sink->push(std::move(*exited));
        } else {
            std::shared_ptr<ReplySlot> slot;
            {
                std::lock_guard lock(pending_mu_);
                if (!pending_.empty()) {
                    slot = std::move(pending_.front());
                    pending_.pop_front();
                }
            }
            if (!slot) {
                core::log::warn(kRpcClientLogTarget, "[pty rpc] orphan response: {}", debug_string(*decoded));
                continue;
            }
            slot->complete(std::move(*decoded));
        }
    }
}

// Call once: assigning over a std::thread that is still joinable terminates the process.
void RpcClient::start(Connection connection) {
    {
        std::lock_guard lock(writer_mu_);
        writer_fd_ = connection.write_fd;
        host_version_ = connection.host_version;
        connection.write_fd = -1;
    }
    supervisor_ = std::thread([this, c = std::move(connection)]() mutable { supervise(std::move(c)); });
}

// Must not be called from a sink or emitter running on the client's own threads, since it waits
// for them to finish.
void RpcClient::stop() {
    {
        std::lock_guard lock(stop_mu_);
        if (stopping_ && !supervisor_.joinable()) return;
        stopping_ = true;
        // Shutting the socket down wakes a reader blocked in a read, which then ends as if the
        // host had hung up.
        if (live_read_fd_ >= 0) ::shutdown(live_read_fd_, SHUT_RDWR);
    }
    stop_cv_.notify_all();
    if (supervisor_.joinable()) supervisor_.join();
    // Closes a writer installed by a reconnect that finished just as stopping began, when no
    // reader was started to close it.
    std::lock_guard lock(writer_mu_);
    if (writer_fd_ >= 0) ::close(writer_fd_);
    writer_fd_ = -1;
}

// Returns false as soon as stop() is requested, true if the whole pause passed.
bool RpcClient::sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(stop_mu_);
    return !stop_cv_.wait_for(lock, d, [&] { return stopping_; });
}

void RpcClient::supervise(Connection connection) {
    bool after_reconnect = false;
    for (;;) {
        {
            std::lock_guard lock(stop_mu_);
            if (stopping_) {
                connection.close();
                return;
            }
            live_read_fd_ = connection.read_fd;
        }
        std::string reason;
        std::thread reader([&] {
            pthread_setname_np(pthread_self(), "pty-rpc-reader");
            reason = read_frames(*connection.reader);
            // Calls from now on fail at once; calls in flight learn that no reply will come.
            // Done here rather than after the join, because the re-subscription may be waiting.
            {
                std::lock_guard lock(writer_mu_);
                if (writer_fd_ >= 0) ::close(writer_fd_);
                writer_fd_ = -1;
            }
            // Taken only after writer_fd_ is -1: call() queues under writer_mu_ after checking it,
            // so no slot can slip in behind this swap and wait for a reader that has gone.
            std::deque<std::shared_ptr<ReplySlot>> dropped;
            {
                std::lock_guard lock(pending_mu_);
                dropped.swap(pending_);
            }
            for (auto& slot : dropped) slot->drop();
        });
        // Needs the reader already running, because it waits for the ListSessions reply.
        if (after_reconnect) resubscribe();
        reader.join();
        {
            std::lock_guard lock(stop_mu_);
            // Cleared before the close, so stop() can't shut down an unrelated descriptor that has
            // been given the same number.
            live_read_fd_ = -1;
        }
        connection.close();
        bool stopping;
        {
            std::lock_guard lock(stop_mu_);
            stopping = stopping_;
        }
        if (!stopping) core::log::warn(kRpcClientLogTarget, "[pty rpc] 连接断开: {}，准备自动重连", reason);
        if (stopping) return;

        bool connected = false;
        for (unsigned k = 1; k <= timings_.reconnect_attempts; ++k) {
            // Attempt 1 uses entry 0, and attempts from 8 on share entry 7.
            auto pause = pty::limits::kReconnectBackoff[std::min<unsigned>(k - 1, 7)];
            if (!sleep_for(pause)) return;
            // Each attempt gets the start-up limit: a host that accepts but never says welcome
            // must not hold the supervisor for ever.
            auto c = open_pipe_and_hello(endpoint_, std::chrono::steady_clock::now() + timings_.attempt_limit);
            if (!c) {
                core::log::warn(kRpcClientLogTarget, "[pty rpc] 第 {} 次重连失败: {}", k, c.error());
                continue;
            }
            core::log::info(kRpcClientLogTarget, "[pty rpc] 第 {} 次重连成功", k);
            {
                std::lock_guard lock(writer_mu_);
                writer_fd_ = c->write_fd;
                host_version_ = c->host_version;
                c->write_fd = -1;
            }
            connection = std::move(*c);
            connected = true;
            break;
        }
        if (!connected) {
            core::log::error(kRpcClientLogTarget, "[pty rpc] pty-host 自动重连耗尽，放弃");
            emit("pty-host-lost", "\"reconnect_exhausted\"");
            return;
        }
        after_reconnect = true;
    }
}

// Runs on the supervisor thread. If the listing fails, no sink is touched, but the reconnected
// event is still sent.
void RpcClient::resubscribe() {
    auto reply = call(request::ListSessions{});
    std::map<std::string, std::uint64_t> living;
    bool listed = false;
    if (!reply) {
        core::log::warn(kRpcClientLogTarget, "[pty rpc] 重连后 ListSessions 失败，跳过重订阅: {}", reply.error());
    } else if (auto* sessions = std::get_if<response::Sessions>(&*reply)) {
        listed = true;
        for (const auto& s : sessions->sessions)
            if (s.alive) living[s.session_id] = s.total_output_bytes;
    } else {
        core::log::warn(kRpcClientLogTarget, "[pty rpc] 重连后 ListSessions 失败，跳过重订阅: unexpected list response: {}",
                  debug_string(*reply));
    }
    if (listed) {
        // Copied so that host_lost() and the socket writes run without subscribers_mu_.
        std::vector<std::pair<std::string, std::shared_ptr<SessionSink>>> followed;
        {
            std::lock_guard lock(subscribers_mu_);
            for (auto& [id, sink] : subscribers_) followed.emplace_back(id, sink);
        }
        for (auto& [id, sink] : followed) {
            auto it = living.find(id);
            if (it == living.end()) {
                core::log::info(kRpcClientLogTarget, "[pty rpc] session={} 在 pty-host 重启后已不存在，跳过重订阅", id);
                // Nobody will push its exit any more: record one so exit_status returns.
                sink->host_lost();
                continue;
            }
            // With 120 recorded and a host total of 200, it asks from 120 and so for the 80 bytes
            // missed. With nothing recorded it starts at 200, with new output only.
            std::uint64_t from = offset_of(id).value_or(it->second);
            if (auto s = send_without_reply(request::Subscribe{id, from}); !s) {
                core::log::warn(kRpcClientLogTarget, "[pty rpc] 重连后重订阅 {} 失败: {}", id, s.error());
                continue;
            }
            core::log::info(kRpcClientLogTarget, "[pty rpc] 重连后已重订阅 session={} from_offset=Some({})", id, from);
        }
    }
    emit("pty-host-reconnected", core::dump_json(nlohmann::json(endpoint_)));
    core::log::info(kRpcClientLogTarget, "[pty rpc] pty-host 自动重连完成");
}

}  // namespace tarnlex::pty::rpc
