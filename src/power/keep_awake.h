#pragma once
// Area `src/power/` in full (docs/ARCHITECTURE.md has one line per area): Keep-awake (namespace
// `tarnlex::power`, `keep_awake.h`): the holders and one sleep inhibitor
// (`platform/sleep_inhibitor.h`: `org.freedesktop.ScreenSaver.Inhibit` on the session bus, else
// logind's `sleep:idle` on the system bus); the power monitor (`power_monitor.h`): display,
// sleep and monitor changes from logind, the screen saver and GDK as page events.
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
