// The X11 side of voice input under a private Xvfb:
// - a grabbed chord pressed through XTest (as xdotool presses it): the time from the synthesised
//   press to the handler on the grab thread (target p50 <= 20 ms), and the grab thread's CPU while
//   no key is pressed (target: none; it waits in poll());
// - 2,000 CJK characters pasted into a focused GTK entry by voice_inject_text: the time until the
//   entry holds them, before the clipboard's restore (target <= 150 ms).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/clipboard.h"
#include "platform/global_shortcuts.h"
#include "platform/key_synth.h"
#include "platform/main_loop.h"
#include "shell/xvfb.h"
#include "voice/inject.h"

// Last: GTK's headers bring Xlib's macros.
#include <gtk/gtk.h>

namespace {

struct Presses {
    std::mutex lock;
    std::condition_variable seen;
    int count = 0;
};

tarnlex::testing::Xvfb& display() {
    static tarnlex::testing::Xvfb x;
    static bool set = (setenv("DISPLAY", x.display().c_str(), 1), true);
    (void)set;
    return x;
}

void BM_ChordPressToHandler(benchmark::State& state) {
    if (display().display().empty()) {
        state.SkipWithError("no X server");
        return;
    }
    static Presses presses;
    static bool registered = tarnlex::platform::global_shortcuts::register_chord({0, "F5"}, [](bool down) {
        if (!down) return;
        std::lock_guard hold(presses.lock);
        ++presses.count;
        presses.seen.notify_all();
    }).has_value();
    auto keys = tarnlex::platform::KeySynth::create();
    if (!registered || !keys) {
        state.SkipWithError("no grab or no XTest");
        return;
    }
    for (auto _ : state) {
        std::unique_lock hold(presses.lock);
        const int before = presses.count;
        hold.unlock();
        (void)keys->click("F5");
        hold.lock();
        presses.seen.wait(hold, [&] { return presses.count > before; });
    }
}
BENCHMARK(BM_ChordPressToHandler)->Iterations(200)->Repetitions(5)->ReportAggregatesOnly(false)->Unit(benchmark::kMillisecond)->UseRealTime();

// The process's CPU over a second of idling with the grab thread waiting (the benchmark's own
// thread sleeps, so what is counted is the grab thread's).
void BM_IdleGrabThreadCpu(benchmark::State& state) {
    if (display().display().empty()) {
        state.SkipWithError("no X server");
        return;
    }
    (void)tarnlex::platform::global_shortcuts::register_chord({0, "F6"}, [](bool) {});
    for (auto _ : state) {
        timespec a{}, b{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
        timespec second{1, 0};
        nanosleep(&second, nullptr);
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
        state.counters["cpu_ms_per_s"] = static_cast<double>((b.tv_sec - a.tv_sec) * 1000) + (b.tv_nsec - a.tv_nsec) / 1e6;
    }
}
BENCHMARK(BM_IdleGrabThreadCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

// A focused entry of this process; the main loop is the benchmark's thread.
void BM_InjectCjkIntoEntry(benchmark::State& state) {
    if (display().display().empty() || !tarnlex::platform::init_display()) {
        state.SkipWithError("no X server");
        return;
    }
    using tarnlex::platform::pump_main_loop;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
    gtk_widget_show_all(window);
    pump_main_loop(std::chrono::seconds(10), [&] { return gtk_widget_get_mapped(window); });
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_device_warp(gdk_seat_get_pointer(seat), gdk_screen_get_default(), 40, 40);
    gtk_widget_grab_focus(entry);
    gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
    pump_main_loop(std::chrono::seconds(10), [&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)); });

    std::string text;
    for (int i = 0; i < 200; ++i) text += "语音输入测试中文字符";  // ten characters
    (void)tarnlex::platform::clipboard::set_text("before");
    for (auto _ : state) {
        gtk_entry_set_text(GTK_ENTRY(entry), "");
        const auto start = std::chrono::steady_clock::now();
        auto injected = tarnlex::voice::inject_text(text);
        pump_main_loop(std::chrono::seconds(10), [&] { return gtk_entry_get_text(GTK_ENTRY(entry)) == text; });
        const auto took = std::chrono::steady_clock::now() - start;
        if (!injected || gtk_entry_get_text(GTK_ENTRY(entry)) != text) {
            const std::string why = injected ? "the text did not arrive" : injected.error().display();
            state.SkipWithError(why.c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        // The restore lands before the next round, outside the timing.
        pump_main_loop(std::chrono::seconds(10), [&] { return tarnlex::platform::clipboard::wait_for_text(std::chrono::seconds(1)) == "before"; });
    }
    gtk_widget_destroy(window);
}
BENCHMARK(BM_InjectCjkIntoEntry)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
