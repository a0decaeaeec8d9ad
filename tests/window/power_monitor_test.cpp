/*
 * Drives PowerMonitor through its real inputs and checks which events reach its sink and what they
 * carry. Signals emitted by a separate gdbus process on a private bus travel through
 * PowerSignalWatch and its handlers to the monitor, while monitor changes on a real X server
 * arrive through the GTK main loop. Both paths end in Events, whose list is filled from the bus
 * thread in the first case and from the test's own thread in the second. The tests therefore wait
 * for a count before they look at the contents. Where a needed program or server is absent, the
 * test is skipped rather than failed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/child_process.h"
#include "platform/main_loop.h"
#include "platform/window.h"
#include "power/power_monitor.h"
#include "shell/xvfb.h"
#include "support/eventually.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace tarnlex::power {
namespace {

// Events the monitor sends, in order, from its bus thread.
struct Events {
    // Guards the list while the bus thread may still append. Tests poll through size(), which
    // locks, and read the list directly only once nothing appends concurrently.
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::json>> list;
    EventSink sink() {
        // The sink keeps a pointer to this object, so an Events must outlive the monitor that was
        // given its sink.
        return [this](std::string_view e, nlohmann::json p) {
            std::lock_guard lock(mutex);
            list.emplace_back(std::string(e), std::move(p));
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return list.size();
    }
};

// `gdbus emit` of one boolean signal on the private bus, as a client of it (with `--address`
// gdbus would send before saying hello, which the bus does not route).
void emit_signal(const std::string& address, const std::string& path, const std::string& signal, bool value) {
    auto cmd = core::hidden_command("gdbus");
    cmd.set_env("DBUS_SESSION_BUS_ADDRESS", address);
    cmd.args = {"emit", "--session", "--object-path", path, "--signal", signal, value ? "true" : "false"};
    auto out = core::run_hidden(cmd, std::chrono::seconds(10));
    // A fatal assertion leaves only this function; the calling test goes on to its next wait. The
    // message is gdbus's stderr if it ran and failed, or the launch error if it gave no result.
    ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->stderr_data : out.error().message);
}

TEST(PowerMonitor, ScreenSaverAndResumeBecomeDisplayStatesAndTheWakeIsRecorded) {
    tarnlex::testing::TempDir home;
    // Set before the monitor exists, so that its log lines land in the temporary directory, where
    // the end of the test reads them.
    tarnlex::testing::ScopedEnv logs("TARNLEX_LOG_DIR", (home / "logs").c_str());
    tarnlex::testing::PrivateBus bus(home.path());
    if (!bus.skip().empty()) GTEST_SKIP() << bus.skip();
    if (!core::find_in_path("gdbus", getenv("PATH"))) GTEST_SKIP() << "gdbus is not installed";
    // Declared before the monitor and the watch, and so destroyed after them: the monitor holds a
    // pointer to each of these two objects.
    Events events;
    ipc::DiagnosticsState diag;
    auto monitor = std::make_shared<PowerMonitor>(events.sink(), &diag);
    platform::PowerSignalHandlers handlers;
    handlers.prepare_for_sleep = [monitor](bool starting) { monitor->on_prepare_for_sleep(starting); };
    handlers.screensaver_active = [monitor](bool active) { monitor->on_screensaver(active); };
    // Both buses are the private one: logind's signal is sent there too.
    auto watch = platform::PowerSignalWatch::start({bus.address(), bus.address()}, handlers);
    // D-Bus does not keep signals for later subscribers, so emitting before the watch is ready
    // could lose the first one.
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return watch->ready(); }));

    emit_signal(bus.address(), "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver.ActiveChanged", true);
    // Waiting after each signal that yields an event ties that event to its cause before the next
    // signal is sent.
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return events.size() == 1; }));
    EXPECT_EQ(diag.last_wake_ms.load(), 0u) << "blanking is no wake";
    emit_signal(bus.address(), "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver.ActiveChanged", false);
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return events.size() == 2; }));
    // Going to sleep says nothing; the resume says the display is on and records the wake.
    emit_signal(bus.address(), "/org/freedesktop/login1", "org.freedesktop.login1.Manager.PrepareForSleep", true);
    emit_signal(bus.address(), "/org/freedesktop/login1", "org.freedesktop.login1.Manager.PrepareForSleep", false);
    // Two signals add one event, taking the count from 2 to 3. If going to sleep sent one as well,
    // the exact count after the reset would show a fourth.
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return events.size() == 3; }));
    // The list is read without its lock from here on, so the watch that feeds it is dropped first.
    watch.reset();
    ASSERT_EQ(events.list.size(), 3u);
    std::vector<bool> states;
    for (const auto& [name, payload] : events.list) {
        EXPECT_EQ(name, "system:display-state");
        states.push_back(payload.get<bool>());
    }
    // The payload says whether the display is on, the reverse of the screensaver's flag: active
    // gives false, inactive gives true, and the resume adds the second true.
    EXPECT_EQ(states, (std::vector<bool>{false, true, true}));
    EXPECT_GT(diag.last_wake_ms.load(), 0u);
    const auto log = tarnlex::testing::read_file(home / "logs" / "tarnlex-startup.log");
    EXPECT_NE(log.find("[power_monitor] display_state off"), std::string::npos);
    EXPECT_NE(log.find("[power_monitor] display_state on"), std::string::npos);
}

TEST(PowerMonitor, AMissingBusOnlyLogs) {
    std::vector<std::string> notes;
    std::mutex mutex;
    platform::PowerSignalHandlers handlers;
    handlers.note = [&](std::string_view why) {
        std::lock_guard lock(mutex);
        notes.emplace_back(why);
    };
    // Neither address can be connected to, yet start() still hands back a watch and ready() still
    // becomes true. Readiness thus means that both attempts are over, not that they succeeded.
    auto watch = platform::PowerSignalWatch::start({"unix:path=/nonexistent/bus", "unix:path=/nonexistent/bus"}, handlers);
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return watch->ready(); }));
    watch.reset();
    // One note for each bus, the system bus first. The prefix tells which connection failed.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_TRUE(notes[0].starts_with("system bus: "));
    EXPECT_TRUE(notes[1].starts_with("session bus: "));
}

TEST(PowerMonitor, TopologyIsOneEventWithNull) {
    Events events;
    // The monitor is built without diagnostics here; reporting a topology change does not need
    // them.
    PowerMonitor monitor(events.sink(), nullptr);
    monitor.on_topology();
    ASSERT_EQ(events.list.size(), 1u);
    EXPECT_EQ(events.list[0].first, "system:display-topology");
    EXPECT_TRUE(events.list[0].second.is_null());
}

// An X server whose outputs can be switched on and off: Xorg with the dummy driver (Xvfb's
// monitors do not change for GDK), sixteen outputs of which DUMMY0 is on.
constexpr std::string_view kDummyXorgConf = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "card"
  Driver "dummy"
  VideoRam 64000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "card"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 2048 1024
    Modes "1024x768"
  EndSubSection
EndSection
)";

TEST(PowerMonitor, AMonitorSwitchedOnAndOffIsOneTopologyEventEach) {
    const char* path = std::getenv("PATH");
    const std::string search = path ? path : "/usr/bin:/bin";
    if (!core::find_in_path("Xorg", search) || !core::find_in_path("xrandr", search) ||
        !std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so"))
        GTEST_SKIP() << "Xorg with its dummy driver, or xrandr, is not installed (scripts/packages.txt lists them)";
    testing::TempDir dir;
    const auto conf = dir.path() / "xorg.conf";
    testing::write_file(conf, std::string(kDummyXorgConf));
    // Each xrandr call is a client that connects and leaves. Without -noreset the server would
    // reset when its last client went, losing the mode added to DUMMY1.
    testing::Xvfb server({"Xorg", "-config", conf.string(), "-logfile", (dir.path() / "xorg.log").string(), "-noreset", "-nolisten",
                         "tcp", "-novtswitch", "-keeptty"});
    if (server.display().empty()) GTEST_SKIP() << server.error();
    auto xrandr = [&](std::vector<std::string> args) {
        auto cmd = core::hidden_command("xrandr");
        cmd.set_env("DISPLAY", server.display());
        for (auto& a : args) cmd.arg(std::move(a));
        auto out = core::run_hidden(cmd, std::chrono::seconds(30));
        ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->stderr_data : out.error().message);
    };
    // The driver reports an output connected (which GDK asks before it counts a monitor) once a
    // mode was set on it and the outputs were probed again: DUMMY1 is switched on and off once
    // before the display opens.
    xrandr({"--addmode", "DUMMY1", "1024x768"});
    xrandr({"--output", "DUMMY1", "--mode", "1024x768", "--right-of", "DUMMY0"});
    xrandr({});
    xrandr({"--output", "DUMMY1", "--off"});
    // GDK picks its display from the environment when it is opened, so both variables are settled
    // before init_display(). With WAYLAND_DISPLAY left set, it could open the user's Wayland
    // session instead of this server.
    setenv("DISPLAY", server.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(platform::init_display());

    Events events;
    PowerMonitor monitor(events.sink(), nullptr);
    ASSERT_TRUE(platform::watch_monitor_topology([&] { monitor.on_topology(); }));
    // The starting point for the counts below: DUMMY1 is off again, so one monitor becomes two and
    // then one.
    ASSERT_EQ(platform::monitors().size(), 1u);
    xrandr({"--output", "DUMMY1", "--mode", "1024x768", "--right-of", "DUMMY0"});
    // The topology callback runs on this thread from within the pumped loop. The wait ends at the
    // first event, or after 30 seconds, and the exact check that follows also catches a change
    // reported twice by then.
    platform::pump_main_loop(std::chrono::seconds(30), [&] { return events.size() >= 1; });
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(platform::monitors().size(), 2u);
    xrandr({"--output", "DUMMY1", "--off"});
    platform::pump_main_loop(std::chrono::seconds(30), [&] { return events.size() >= 2; });
    // The total covers both switches, so a late duplicate from switching DUMMY1 on would also
    // break it if it arrived by now.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(platform::monitors().size(), 1u);
    for (const auto& [name, payload] : events.list) {
        EXPECT_EQ(name, "system:display-topology");
        EXPECT_TRUE(payload.is_null());
    }
}

}  // namespace
}  // namespace tarnlex::power
