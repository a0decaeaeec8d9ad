#pragma once
// The backend whose terminals live in the PTY host, so that they survive a restart of the
// application. Maps local pty ids to host session ids and buffers each session's output.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "pty/pty_backend.h"
#include "pty/rpc_client.h"

namespace tarnlex::pty::rpc {
class RpcSession;
}

namespace tarnlex::pty {

class RpcBackend final : public PtyBackend {
public:
    RpcBackend(std::shared_ptr<pty::rpc::RpcClient> client, EmitFn emit,
               std::chrono::milliseconds read_wait = pty::limits::kReadWait,
               std::chrono::milliseconds pace_grace = pty::limits::kPacedReaderGrace);
    ~RpcBackend() override;

    Fallible<std::uint32_t> spawn(const SpawnParams& params) override;
    Fallible<void> write(std::uint32_t id, const std::string& data) override;
    void read_later(std::uint32_t id, ReadDone done) override;
    Fallible<void> resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) override;
    Fallible<void> kill(std::uint32_t id) override;
    void exit_status_later(std::uint32_t id, ExitDone done) override;
    std::vector<ActiveTerminal> list_active() override;
    Fallible<PtySnapshot> snapshot(std::uint32_t id, bool include_history) override;
    Fallible<void> resume_at(std::uint32_t id, std::uint64_t offset) override;
    Fallible<void> reset_screen(std::uint32_t id) override;
    Fallible<std::shared_ptr<OutputSubscription>> subscribe_output(std::uint32_t id) override;
    Fallible<Duration> idle_for(std::uint32_t id) override;
    Fallible<std::uint32_t> os_pid(std::uint32_t id) override;

    pty::rpc::RpcClient& client() { return *client_; }

private:
    Fallible<std::shared_ptr<pty::rpc::RpcSession>> session(std::uint32_t id);
    std::pair<std::uint32_t, std::shared_ptr<pty::rpc::RpcSession>> register_session(const std::string& session_id);
    void forget_session(std::uint32_t id, const std::string& session_id);
    Fallible<void> simple_call(std::uint32_t id, const char* op, pty::rpc::PtyRequest request);

    std::shared_ptr<pty::rpc::RpcClient> client_;
    EmitFn emit_;
    std::chrono::milliseconds read_wait_;
    std::chrono::milliseconds pace_grace_;
    std::string run_token_;  // random per run, part of invented session ids
    std::mutex sessions_mu_;
    std::map<std::uint32_t, std::shared_ptr<pty::rpc::RpcSession>> sessions_;
    std::atomic<std::uint32_t> next_pty_id_{1};
};

}  // namespace tarnlex::pty

namespace tarnlex::pty::rpc {

struct StartupConnection {
    std::shared_ptr<pty::RpcBackend> backend;
    std::uint32_t attempts = 0;
};

// Connects at start-up: attempts of at most 5 s each, 250 ms apart, until 8 s have passed.
// Errors: "连接超时 5s（已重试 {} 次）", "{error}（已重试 {} 次）".
Fallible<StartupConnection> connect_at_startup(const std::string& endpoint, pty::EmitFn emit,
                                               ConnectTimings timings = {});

// Emits pty-jobobject-degraded {child_pid, error} when an emitter is wired.
void emit_jobobject_degraded(const pty::EmitFn& emit, std::uint32_t child_pid, const std::string& error);

}  // namespace tarnlex::pty::rpc
