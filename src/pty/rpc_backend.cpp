#include "pty/rpc_backend.h"

#include <algorithm>
#include <deque>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <unistd.h>

#include "core/agent_tools.h"
#include "core/child_env.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/say.h"
#include "pty/deadlines.h"

namespace tarnlex::pty::rpc {
namespace {
constexpr const char* kRpcBackendLogTarget = "tarnlex_lib::pty_backend::rpc";

// The host skipped output its ring no longer held: counted in blocks of its largest push.
std::uint64_t lost_blocks(const response::GapWarning& gap) {
    const std::uint64_t bytes = gap.actual_offset > gap.requested_offset ? gap.actual_offset - gap.requested_offset : 0;
    return std::max<std::uint64_t>(1, (bytes + pty::limits::kHostPushBytes - 1) / pty::limits::kHostPushBytes);
}
}  // namespace

// One registered host session: output buffered for read, fanned out to subscribers, and the exit.
// While a reader takes its output the host is paced by it (the program waits for the page rather
// than the oldest output being lost); a reader silent for the grace time stops pacing, so a hung
// or closed page holds nobody back and the backlog rule applies again.
class RpcSession final : public SessionSink, public std::enable_shared_from_this<RpcSession> {
public:
    using Pacer = std::function<void(std::optional<std::uint64_t> read_to)>;
    RpcSession(std::string id, pty::EmitFn emit, Pacer pacer, std::chrono::milliseconds pace_grace)
        : session_id(std::move(id)), registered_at(std::chrono::steady_clock::now()), emit_(std::move(emit)),
          pacer_(std::move(pacer)), pace_grace_(pace_grace) {}

    const std::string session_id;
    const std::chrono::steady_clock::time_point registered_at;
    pty::OutputBroadcast output_tx{pty::limits::kBroadcastBlocks};
    std::atomic<bool> confirmed{false};  // the host has the session (spawn_ok, attach or adoption)

    void push(SessionEvent&& event) override {
        if (auto* out = std::get_if<response::Output>(&event)) {
            on_output(out->offset, std::move(out->data));
        } else if (auto* gap = std::get_if<response::GapWarning>(&event)) {
            core::log::debug(kRpcBackendLogTarget, "[pty rpc] gap warning routed via {} (frontend resyncs from snapshot)", "pty-host-gap");
            // Subscribers (a phone's stream) must hear of the hole, not get its two sides spliced.
            output_tx.mark_lost(lost_blocks(*gap));
        } else {
            record_exit(std::get<response::Exited>(event).code);
        }
    }

    void host_lost() override {
        core::log::warn(kRpcBackendLogTarget, "[pty rpc] session={} 在 pty-host 上已不存在，按退出处理", session_id);
        record_exit(-1);
    }

    ~RpcSession() override {
        pty::Deadlines::shared().cancel(grace_);
        // A forgotten session answers what still waits: reads with nothing, exits with why.
        for (auto& w : readers_) {
            pty::Deadlines::shared().cancel(w.deadline);
            w.done(pty::Bytes{});
        }
        for (auto& done : exit_waiters_) done(std::unexpected(fmt::format("session {} was closed before it exited", session_id)));
    }

    void record_exit(std::int32_t code) {
        std::deque<Reader> readers;
        std::vector<pty::ExitDone> exits;
        {
            std::lock_guard lock(mu_);
            if (exit_code_) return;  // set once
            exit_code_ = code;
            readers.swap(readers_);  // they wait only while nothing is buffered
            exits.swap(exit_waiters_);
        }
        for (auto& w : readers) {
            pty::Deadlines::shared().cancel(w.deadline);
            w.done(pty::Bytes{});
        }
        for (auto& done : exits) done(static_cast<std::uint32_t>(code));
    }

    // Answers with buffered output, once some arrives within `wait`, or empty after an exit or
    // the wait; nothing waits on a thread meanwhile.
    void read_later(std::chrono::milliseconds wait, pty::ReadDone done) {
        std::unique_lock lock(mu_);
        if (pending_.empty() && !exit_code_) {
            const std::uint64_t id = next_reader_++;
            auto deadline = pty::Deadlines::shared().at(std::chrono::steady_clock::now() + wait,
                                                                [self = weak_from_this(), id] {
                                                                    if (auto s = self.lock()) s->expire(id);
                                                                });
            readers_.push_back({id, deadline, std::move(done)});
            return;
        }
        pty::Bytes out = take_locked();
        const std::uint64_t read_to = taken_to_;
        lock.unlock();
        if (!out.empty()) paced_by(read_to);
        done(std::move(out));
    }

    // A snapshot starts the stream again for whoever rebuilds the screen from it: reads still
    // waiting were made for a page that is gone (a reload), so they end empty, taking nothing.
    void restart_stream() {
        std::deque<Reader> readers;
        {
            std::lock_guard lock(mu_);
            readers.swap(readers_);
        }
        for (auto& w : readers) {
            pty::Deadlines::shared().cancel(w.deadline);
            w.done(pty::Bytes{});
        }
    }

    // Reads go on from `offset`: what is buffered before it is dropped now, pushes before it as
    // they come (the host may still be sending output the snapshot already holds).
    void resume_at(std::uint64_t offset) {
        {
            std::lock_guard lock(mu_);
            floor_ = std::max(floor_, offset);
            while (!pending_.empty() && pending_.front().offset < floor_) {
                Block& b = pending_.front();
                const std::uint64_t cut = std::min<std::uint64_t>(floor_ - b.offset, b.data.size());
                pending_bytes_ -= cut;
                if (cut == b.data.size()) {
                    pending_.pop_front();
                    continue;
                }
                b.data.erase(b.data.begin(), b.data.begin() + static_cast<std::ptrdiff_t>(cut));
                b.offset += cut;
            }
        }
        restart_stream();
    }

    void exit_later(pty::ExitDone done) {
        std::unique_lock lock(mu_);
        if (!exit_code_) {
            exit_waiters_.push_back(std::move(done));
            return;
        }
        const std::int32_t code = *exit_code_;
        lock.unlock();
        done(static_cast<std::uint32_t>(code));
    }

private:
    struct Reader {
        std::uint64_t id = 0;
        pty::Deadlines::Token deadline = 0;
        pty::ReadDone done;
    };

    // Output as the host numbered it: `offset` is where `data` starts in the session's stream.
    struct Block {
        std::uint64_t offset = 0;
        pty::Bytes data;
    };

    pty::Bytes take_locked() {
        pty::Bytes out;
        if (pending_.empty()) return out;
        taken_to_ = pending_.front().offset;
        out = std::move(pending_.front().data);
        pending_.pop_front();
        pending_bytes_ -= out.size();
        while (out.size() < pty::limits::kRpcReadDrainBytes && !pending_.empty()) {
            const pty::Bytes& next = pending_.front().data;
            pending_bytes_ -= next.size();
            out.insert(out.end(), next.begin(), next.end());
            pending_.pop_front();
        }
        taken_to_ += out.size();
        return out;
    }

    // The reader took output up to `read_to`: the host may push a window past it. Pacing ends
    // once no read takes anything for the grace time.
    // Paces are sent under pace_mu_, in the order they are decided: reads on two threads may come
    // here out of order, and a host paced back behind what was taken would keep its window shut
    // once every push was read, as would a lapse sent after a newer read.
    void paced_by(std::uint64_t read_to) {
        std::lock_guard lock(pace_mu_);
        const std::uint64_t turn = ++pace_turn_;
        pty::Deadlines::shared().cancel(grace_);
        grace_ = pty::Deadlines::shared().at(std::chrono::steady_clock::now() + pace_grace_,
                                             [self = weak_from_this(), turn] {
                                                 if (auto s = self.lock()) s->pace_lapsed(turn);
                                             });
        if (paced_to_ && read_to <= *paced_to_) return;
        paced_to_ = read_to;
        if (pacer_) pacer_(read_to);
    }

    void pace_lapsed(std::uint64_t turn) {
        std::lock_guard lock(pace_mu_);
        if (turn != pace_turn_) return;  // a read came meanwhile
        paced_to_.reset();
        if (pacer_) pacer_(std::nullopt);
    }

    void expire(std::uint64_t id) {
        pty::ReadDone done;
        {
            std::lock_guard lock(mu_);
            auto it = std::find_if(readers_.begin(), readers_.end(), [&](const Reader& r) { return r.id == id; });
            if (it == readers_.end()) return;
            done = std::move(it->done);
            readers_.erase(it);
        }
        done(pty::Bytes{});
    }

    void on_output(std::uint64_t offset, pty::Bytes data) {
        if (output_tx.has_receivers()) output_tx.send(data.data(), data.size());
        std::uint64_t dropped = 0;
        std::optional<Reader> reader;
        pty::Bytes handed;
        std::uint64_t read_to = 0;
        {
            std::lock_guard lock(mu_);
            if (offset < floor_) {
                const std::uint64_t cut = std::min<std::uint64_t>(floor_ - offset, data.size());
                data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut));
                offset += cut;
            }
            if (data.empty()) return;
            pending_bytes_ += data.size();
            pending_.push_back({offset, std::move(data)});
            // The newest block always stays, even alone above the budget.
            while (pending_bytes_ > pty::limits::kRpcPendingOutputBytes && pending_.size() >= 2) {
                pending_bytes_ -= pending_.front().data.size();
                dropped += pending_.front().data.size();
                pending_.pop_front();
            }
            if (!readers_.empty()) {
                reader = std::move(readers_.front());
                readers_.pop_front();
                handed = take_locked();
                read_to = taken_to_;
            }
        }
        if (reader) {
            pty::Deadlines::shared().cancel(reader->deadline);
            if (!handed.empty()) paced_by(read_to);
            reader->done(std::move(handed));
        }
        if (dropped == 0) return;
        dropped_total_ += dropped;
        auto now = std::chrono::steady_clock::now();
        if (last_drop_warning_ && now - *last_drop_warning_ < pty::limits::kDropWarningInterval) return;
        last_drop_warning_ = now;
        core::log::warn(kRpcBackendLogTarget, "[pty rpc] session={} 输出积压超预算，已累计丢弃 {} KiB 最旧输出（前端消费过慢/WebView 卡顿）",
                  session_id, dropped_total_ / 1024);
        if (emit_) {
            try {
                emit_("pty-output-dropped",
                      core::dump_json(nlohmann::json{{"session_id", session_id}, {"dropped_bytes", dropped_total_}}));
            } catch (const std::exception& e) {
                core::log::warn(kRpcBackendLogTarget, "[pty rpc] emit {} failed: {}", "pty-output-dropped", e.what());
            }
        }
    }

    pty::EmitFn emit_;
    const Pacer pacer_;
    const std::chrono::milliseconds pace_grace_;
    std::mutex pace_mu_;
    std::uint64_t pace_turn_ = 0;         // under pace_mu_: one per taking read
    pty::Deadlines::Token grace_ = 0;     // under pace_mu_
    std::optional<std::uint64_t> paced_to_;  // under pace_mu_: the last pace sent, none once lapsed
    std::mutex mu_;
    std::deque<Reader> readers_;  // oldest first; each block goes to one of them
    std::uint64_t next_reader_ = 0;
    std::vector<pty::ExitDone> exit_waiters_;  // every one is answered
    std::deque<Block> pending_;
    std::uint64_t pending_bytes_ = 0;
    std::uint64_t floor_ = 0;  // output before this offset is never handed to a read
    std::uint64_t taken_to_ = 0;  // where the output handed to reads so far ends
    std::optional<std::int32_t> exit_code_;
    // Only the connection's reader thread touches these.
    std::uint64_t dropped_total_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_drop_warning_;
};

void emit_jobobject_degraded(const pty::EmitFn& emit, std::uint32_t child_pid, const std::string& error) {
    if (!emit) return;
    try {
        emit("pty-jobobject-degraded", core::dump_json(nlohmann::json{{"child_pid", child_pid}, {"error", error}}));
    } catch (const std::exception&) {
    }
}

Fallible<StartupConnection> connect_at_startup(const std::string& endpoint, pty::EmitFn emit,
                                               ConnectTimings timings) {
    auto deadline = std::chrono::steady_clock::now() + timings.startup_deadline;
    std::uint32_t attempts = 0;
    for (;;) {
        ++attempts;
        auto limit = std::chrono::steady_clock::now() + timings.attempt_limit;
        auto c = open_pipe_and_hello(endpoint, limit);
        if (c) {
            auto client = std::make_shared<RpcClient>(endpoint, emit, timings);
            client->start(std::move(*c));
            return StartupConnection{std::make_shared<pty::RpcBackend>(client, emit), attempts};
        }
        if (std::chrono::steady_clock::now() >= limit)
            return std::unexpected(core::say("pty.host_connect_timeout", "连接超时 {seconds}s（已重试 {attempts} 次）", {std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timings.attempt_limit).count()), std::to_string(attempts)}));
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(core::say("pty.host_connect_failed", "{reason}（已重试 {attempts} 次）", {c.error(), std::to_string(attempts)}));
        std::this_thread::sleep_for(timings.startup_pause);
    }
}

}  // namespace tarnlex::pty::rpc

namespace tarnlex::pty {

using pty::rpc::RpcSession;
namespace request = pty::rpc::request;
namespace response = pty::rpc::response;
using pty::rpc::debug_string;
using pty::rpc::kRpcBackendLogTarget;

RpcBackend::RpcBackend(std::shared_ptr<pty::rpc::RpcClient> client, EmitFn emit, std::chrono::milliseconds read_wait,
                       std::chrono::milliseconds pace_grace)
    : client_(std::move(client)), emit_(std::move(emit)), read_wait_(read_wait), pace_grace_(pace_grace) {
    std::random_device rd;
    run_token_ = fmt::format("{:08x}", rd());
}

RpcBackend::~RpcBackend() { client_->stop(); }

Fallible<std::shared_ptr<RpcSession>> RpcBackend::session(std::uint32_t id) {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::unexpected(fmt::format("pty id {} not found", id));
    return it->second;
}

std::pair<std::uint32_t, std::shared_ptr<RpcSession>> RpcBackend::register_session(const std::string& session_id) {
    std::uint32_t id = next_pty_id_.fetch_add(1);
    auto s = std::make_shared<RpcSession>(session_id, emit_, [client = std::weak_ptr(client_), session_id](std::optional<std::uint64_t> read_to) {
        auto c = client.lock();
        if (!c) return;
        // A lost connection paces nothing: a new one starts unpaced and the next read paces it.
        if (auto sent = c->pace(session_id, read_to); !sent)
            core::log::debug(kRpcBackendLogTarget, "[pty rpc] pace of {} not sent: {}", session_id, sent.error());
    }, pace_grace_);
    {
        std::lock_guard lock(sessions_mu_);
        sessions_[id] = s;
    }
    client_->add_subscriber(session_id, s);
    return {id, s};
}

void RpcBackend::forget_session(std::uint32_t id, const std::string& session_id) {
    {
        std::lock_guard lock(sessions_mu_);
        sessions_.erase(id);
    }
    client_->forget(session_id);
}

Fallible<std::uint32_t> RpcBackend::spawn(const SpawnParams& params) {
    const bool invented = !params.session_id.has_value();
    // An invented id carries a random part of this run, so a reused process id after a restart
    // cannot name (and attach to) an old terminal of another run.
    std::string sid = invented ? fmt::format("rpc-{}-{}-{}", ::getpid(), run_token_, next_pty_id_.load())
                               : *params.session_id;
    auto [id, s] = register_session(sid);
    request::Spawn req{sid, params.file, params.args, params.cols, params.rows, params.cwd, params.env, {}};
    // The host kept the environment it started with: what was removed here since (a variable the
    // person took away on the settings page) is taken out of its child too.
    for (auto& name : core::removed_child_env_vars())
        if (!req.env.contains(name)) req.env_remove.push_back(std::move(name));
    // The tools' folder variables reach the host's children even when the caller's env leaves them
    // out. XDG_DATA_HOME is not one of them: it reaches only OpenCode, in its own spawn environment.
    for (const auto* tool : core::kAgentTools) {
        const std::string name(tool->home_variable);
        if (name.empty() || req.env.contains(name)) continue;
        if (auto v = core::child_env_var(name); v && !v->empty()) req.env[name] = *v;
    }
    auto reply = TRY(client_->call(req));
    if (auto* ok = std::get_if<response::SpawnOk>(&reply)) {
        if (ok->job_degraded) {
            core::log::warn(kRpcBackendLogTarget, "[pty rpc] pty-host 报告 JobObject 绑定失败 (pid={})，进程树清理降级", ok->pid);
            pty::rpc::emit_jobobject_degraded(emit_, ok->pid, "pty-host: JobObject 绑定失败（详情见 pty-host stderr）");
        }
        if (auto sub = client_->send_without_reply(request::Subscribe{sid, std::nullopt}); !sub)
            core::log::warn(kRpcBackendLogTarget, "[pty rpc] subscribe failed after spawn: {}", sub.error());
        s->confirmed = true;
        core::log::info(kRpcBackendLogTarget, "[pty rpc] spawned session={} pty_id={} pid={}", sid, id, ok->pid);
        return id;
    }
    if (auto* err = std::get_if<response::Err>(&reply)) {
        if (!invented && err->message.find("session already exists") != std::string::npos) {
            if (auto sub = client_->send_without_reply(request::Subscribe{sid, std::nullopt}); !sub)
                core::log::warn(kRpcBackendLogTarget, "[pty rpc] attach-on-conflict subscribe failed: {}", sub.error());
            s->confirmed = true;
            core::log::info(kRpcBackendLogTarget, "[pty rpc] spawn conflict → attached existing session={} pty_id={}", sid, id);
            return id;
        }
        forget_session(id, sid);
        return std::unexpected(fmt::format("spawn failed: {}", err->message));
    }
    return std::unexpected(fmt::format("unexpected spawn response: {}", debug_string(reply)));
}

Fallible<void> RpcBackend::simple_call(std::uint32_t id, const char* op, pty::rpc::PtyRequest req) {
    auto reply = TRY(client_->call(req));
    (void)id;
    if (std::holds_alternative<response::Ok>(reply)) return {};
    if (auto* err = std::get_if<response::Err>(&reply))
        return std::unexpected(fmt::format("{} failed: {}", op, err->message));
    return std::unexpected(fmt::format("unexpected {} response: {}", op, debug_string(reply)));
}

Fallible<void> RpcBackend::write(std::uint32_t id, const std::string& data) {
    auto s = TRY(session(id));
    return simple_call(id, "write", request::Write{s->session_id, Bytes(data.begin(), data.end())});
}

void RpcBackend::read_later(std::uint32_t id, ReadDone done) {
    auto s = session(id);
    if (!s) return done(std::unexpected(s.error()));
    (*s)->read_later(read_wait_, std::move(done));
}

Fallible<void> RpcBackend::resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) {
    auto s = TRY(session(id));
    return simple_call(id, "resize", request::Resize{s->session_id, cols, rows});
}

Fallible<void> RpcBackend::kill(std::uint32_t id) {
    auto s = TRY(session(id));
    auto reply = TRY(client_->call(request::Kill{s->session_id}));
    forget_session(id, s->session_id);
    if (std::holds_alternative<response::Ok>(reply)) return {};
    if (auto* err = std::get_if<response::Err>(&reply)) return std::unexpected(fmt::format("kill failed: {}", err->message));
    return std::unexpected(fmt::format("unexpected kill response: {}", debug_string(reply)));
}

void RpcBackend::exit_status_later(std::uint32_t id, ExitDone done) {
    auto s = session(id);
    if (!s) return done(std::unexpected(s.error()));
    (*s)->exit_later(std::move(done));
}

std::vector<ActiveTerminal> RpcBackend::list_active() {
    // Sessions the host had confirmed before the question; one the answer then leaves out has vanished.
    std::map<std::string, std::shared_ptr<RpcSession>> confirmed;
    {
        std::lock_guard lock(sessions_mu_);
        for (auto& [id, s] : sessions_)
            if (s->confirmed) confirmed[s->session_id] = s;
    }
    auto reply = client_->call(request::ListSessions{});
    std::vector<ActiveTerminal> out;
    if (!reply) {
        core::log::warn(kRpcBackendLogTarget, "[pty rpc] list_pty_with_session RPC failed: {}", reply.error());
        std::lock_guard lock(sessions_mu_);
        for (auto& [id, s] : sessions_) out.emplace_back(id, s->session_id);
        return out;
    }
    auto* sessions = std::get_if<response::Sessions>(&*reply);
    if (!sessions) {
        core::log::warn(kRpcBackendLogTarget, "[pty rpc] unexpected list response: {}", debug_string(*reply));
        return out;
    }
    std::map<std::string, std::uint32_t> known;
    {
        std::lock_guard lock(sessions_mu_);
        for (auto& [id, s] : sessions_) known[s->session_id] = id;
    }
    for (const auto& info : sessions->sessions) {
        confirmed.erase(info.session_id);
        if (!info.alive) continue;  // its exited push comes through the subscription
        if (auto it = known.find(info.session_id); it != known.end()) {
            out.emplace_back(it->second, info.session_id);
            continue;
        }
        auto [id, s] = register_session(info.session_id);
        s->confirmed = true;
        if (auto sub = client_->send_without_reply(request::Subscribe{info.session_id, info.total_output_bytes}); !sub)
            core::log::warn(kRpcBackendLogTarget, "[pty rpc] recover subscribe failed for {}: {}", info.session_id, sub.error());
        core::log::info(kRpcBackendLogTarget, "[pty rpc] recovered session={} → pty_id={} (watchdog restart)", info.session_id, id);
        out.emplace_back(id, info.session_id);
    }
    for (auto& [sid, s] : confirmed) s->host_lost();
    return out;
}

Fallible<PtySnapshot> RpcBackend::snapshot(std::uint32_t id, bool include_history) {
    auto s = TRY(session(id));
    // Before the question: output arriving meanwhile stays for the new reader, never for an old one.
    s->restart_stream();
    auto reply = TRY(client_->call(request::Snapshot{s->session_id, include_history}));
    if (auto* snap = std::get_if<response::Snapshot>(&reply))
        return PtySnapshot{snap->cols, snap->rows, std::move(snap->data), snap->offset};
    if (auto* err = std::get_if<response::Err>(&reply))
        return std::unexpected(fmt::format("snapshot failed: {}", err->message));
    return std::unexpected(fmt::format("unexpected snapshot response: {}", debug_string(reply)));
}

Fallible<void> RpcBackend::resume_at(std::uint32_t id, std::uint64_t offset) {
    auto s = TRY(session(id));
    s->resume_at(offset);
    return {};
}

Fallible<void> RpcBackend::reset_screen(std::uint32_t id) {
    auto s = TRY(session(id));
    return simple_call(id, "reset_screen", request::ResetScreen{s->session_id});
}

Fallible<std::shared_ptr<OutputSubscription>> RpcBackend::subscribe_output(std::uint32_t id) {
    auto s = TRY(session(id));
    return s->output_tx.subscribe();
}

Fallible<Duration> RpcBackend::idle_for(std::uint32_t id) {
    auto s = TRY(session(id));
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - s->registered_at);
}

Fallible<std::uint32_t> RpcBackend::os_pid(std::uint32_t id) {
    auto s = TRY(session(id));
    auto reply = TRY(client_->call(request::ListSessions{}));
    auto* sessions = std::get_if<response::Sessions>(&reply);
    if (!sessions) return std::unexpected(fmt::format("unexpected list response: {}", debug_string(reply)));
    for (const auto& info : sessions->sessions)
        if (info.session_id == s->session_id && info.alive) return info.pid;
    return std::unexpected(fmt::format("session {} not alive on pty-host", s->session_id));
}

}  // namespace tarnlex::pty
