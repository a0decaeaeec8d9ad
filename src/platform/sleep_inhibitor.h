#pragma once
// Keeping the system awake: an inhibitor taken from the desktop session
// (org.freedesktop.ScreenSaver.Inhibit on the session bus), else from logind ("sleep:idle" on
// the system bus). The request lasts while the object lives and ends when it is destroyed.
#include <memory>
#include <string_view>

#include "core/error.h"

namespace tarnlex::platform {

class SleepInhibitor {
public:
    // reason and app are what the session shows for the request.
    static Fallible<SleepInhibitor> acquire(std::string_view app, std::string_view reason);
    SleepInhibitor(SleepInhibitor&&) noexcept;
    SleepInhibitor& operator=(SleepInhibitor&&) noexcept;
    ~SleepInhibitor();

    struct State;

private:
    explicit SleepInhibitor(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tarnlex::platform
