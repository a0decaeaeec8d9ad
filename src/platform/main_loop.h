#pragma once
// The window layer stands in for a desktop web-view shell: GTK 3 windows holding WebKitGTK views,
// the application and IPC URI schemes, events into pages, message boxes and the main loop.
// It owns every GTK and WebKit call; nothing above src/platform/ includes their headers.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "core/error.h"

namespace tarnlex::platform {

// Opens the display and registers the URI schemes. The error says plainly why there is none.
Fallible<void> init_display();
bool display_ready();
// Wayland sessions cannot place windows; callers restore only the size there.
bool is_wayland();
// "major.minor.micro" of the web engine.
std::string web_engine_version();
// Asks the web engine to drop its in-memory caches now (the memory tools' trim); main thread
// only, nothing without a display.
void shed_web_memory();

// Runs the main loop on the calling thread until quit_main_loop.
void run_main_loop();
void quit_main_loop();

// Queues fn to run on the main thread; callable from any thread.
void post_to_main(std::function<void()> fn);
bool on_main_thread();
// Runs fn on the main thread and returns its result; at once when called there.
template <class F>
auto call_on_main(F fn) -> decltype(fn()) {
    if (on_main_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = task->get_future();
    post_to_main([task] { (*task)(); });
    return result.get();
}
// Runs fn once on the main thread after delay.
void run_after(std::chrono::milliseconds delay, std::function<void()> fn);
// On the main thread: runs the loop's events for `duration` (a wait that keeps the window, the
// clipboard owner and a focused entry of this process serving), or until `done` holds.
void pump_main_loop(std::chrono::milliseconds duration, const std::function<bool()>& done = {});
// Runs fn on the main thread whenever SIGTERM, SIGINT or SIGHUP arrives (log-out, kill, a
// service manager, a closed terminal) instead of letting the signal end the process.
void on_quit_signals(std::function<void()> fn);

}  // namespace tarnlex::platform
