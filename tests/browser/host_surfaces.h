#pragma once
// The host window of this process as the browser registry's surfaces, wired as the desktop shell
// wires them (without its windows for the menu and DevTools), and a way to call what waits on the
// window from a thread of its own while the main thread serves it.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "browser/labels.h"
#include "browser/surfaces.h"
#include "browser/tab_pictures.h"
#include "platform/main_loop.h"
#include "platform/window.h"

namespace tarnlex::testing {

class HostTabSurfaces : public browser::TabSurfaces {
public:
    bool host_exists() override {
        return platform::call_on_main([] { return platform::window_exists(browser::kHostWindowLabel); });
    }
    std::optional<browser::HostSize> host_size(std::string* error) override {
        return platform::call_on_main([error]() -> std::optional<browser::HostSize> {
            auto rect = platform::inner_rect(browser::kHostWindowLabel);
            if (!rect) {
                if (error) *error = "window not found";
                return std::nullopt;
            }
            return browser::HostSize{double(rect->width), double(rect->height),
                                     platform::scale_factor(browser::kHostWindowLabel).value_or(1.0)};
        });
    }
    void place(std::string_view label, const browser::TabBounds& bounds, bool focus) override {
        std::string ignored;
        browser::place_tab_picture(std::string(label), bounds, focus,
                                   browser::is_parked(bounds) ? std::nullopt : host_size(&ignored));
    }
    void forget(std::string_view label) override { browser::drop_tab_picture(std::string(label)); }
    void hide_host() override {}
    void close_host() override {}
    void close_menu() override {}
    void park_host_behind_main(bool) override {}
};

// Runs fn on a thread of its own while this (the main) thread serves the windows.
template <class F>
auto run_off_main(F fn) {
    std::optional<decltype(fn())> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result.emplace(fn());
        done = true;
    });
    platform::pump_main_loop(std::chrono::seconds(120), [&] { return done.load(); });
    worker.join();
    return std::move(*result);
}

}  // namespace tarnlex::testing
