#pragma once
// The backend whose terminals live inside the application process and end with it.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>

#include "pty/limits.h"
#include "pty/pty_backend.h"

namespace tarnlex::pty::manager {
struct LocalPtySession;
}

namespace tarnlex::pty {

class InProcessBackend final : public PtyBackend {
public:
    // `read_wait` is the longest wait of one read for output (30 s; tests shorten it); a program
    // waits for its reader while that reader took something within `pace_grace`.
    explicit InProcessBackend(std::chrono::milliseconds read_wait = pty::limits::kReadWait,
                              std::chrono::milliseconds pace_grace = pty::limits::kPacedReaderGrace);
    ~InProcessBackend() override;

    Fallible<std::uint32_t> spawn(const SpawnParams& params) override;
    Fallible<void> write(std::uint32_t id, const std::string& data) override;
    void read_later(std::uint32_t id, ReadDone done) override;
    Fallible<void> resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) override;
    Fallible<void> kill(std::uint32_t id) override;
    void exit_status_later(std::uint32_t id, ExitDone done) override;
    std::vector<ActiveTerminal> list_active() override;
    Fallible<std::uint32_t> restart(std::uint32_t id) override;
    Fallible<PtySnapshot> snapshot(std::uint32_t id, bool include_history) override;
    Fallible<void> resume_at(std::uint32_t id, std::uint64_t offset) override;
    Fallible<std::shared_ptr<OutputSubscription>> subscribe_output(std::uint32_t id) override;
    Fallible<Duration> idle_for(std::uint32_t id) override;
    Fallible<std::uint32_t> os_pid(std::uint32_t id) override;

private:
    Fallible<std::shared_ptr<pty::manager::LocalPtySession>> session_by_pid(std::uint32_t id);

    std::chrono::milliseconds read_wait_;
    std::chrono::milliseconds pace_grace_;
    std::shared_mutex sessions_mu_;
    std::map<std::uint32_t, std::shared_ptr<pty::manager::LocalPtySession>> sessions_;
    // A terminal leaves the table when it ends; a second wait (the task runner's and the view's)
    // can arrive only then and still gets the code. Guarded by sessions_mu_.
    std::map<std::uint32_t, std::uint32_t> ended_codes_;
    std::atomic<std::uint32_t> next_id_{0};
};

}  // namespace tarnlex::pty
