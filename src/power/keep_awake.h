#pragma once
// Keep-awake holders over one sleep inhibitor, and the power monitor that turns display, resume and
// monitor changes into page events.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// Keep-awake: one system sleep inhibitor shared by every session that is working. The first
// holder takes it, the last one to leave gives it back, and the exit gives it back too.
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/error.h"

namespace tarnlex::power {

class KeepAwake {
public:
    // Makes the system request; the returned handle ends it when released.
    using MakeRequest = std::function<Fallible<std::shared_ptr<void>>()>;
    explicit KeepAwake(MakeRequest make_request);

    // "申请 wake lock 失败: {}" when the first request is refused; the session stays a holder.
    Fallible<void> acquire(const std::string& session_id);
    void release(const std::string& session_id);
    // Ends the request and forgets every holder (the application is exiting).
    void release_all();

    std::size_t holders() const;
    bool requested() const;

private:
    MakeRequest make_request_;
    mutable std::mutex mu_;
    std::set<std::string> holders_;
    std::shared_ptr<void> request_;
};

// The process's one keep-awake, over the desktop's sleep inhibitor.
KeepAwake& keep_awake();

}  // namespace tarnlex::power
