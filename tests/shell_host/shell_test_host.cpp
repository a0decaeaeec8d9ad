// Runs the real application run (window, packed page, bridge, recovery, exit hook) with a test
// command table, then drives one scenario and prints what it saw on standard output.
// Usage: shell_test_host <scenario> [setting value]
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/main_loop.h"
#include "platform/window.h"
#include "shell/diagnostics_state.h"
#include "shell/exit_hook.h"
#include "shell/ipc_bridge.h"
#include "shell/shell.h"

using namespace tarnlex;
using nlohmann::json;

namespace {

std::string g_scenario;
std::set<double> g_page_loads;   // performance.timeOrigin of every page load seen
int g_crashes = 0;
int g_wanted_crashes = 0;
int g_signal = 0;

void out(const json& j) {
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
}

// Kills this process's web content processes, as a crash would.
int kill_web_processes() {
    int killed = 0;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc ? readdir(proc) : nullptr) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream status(std::string("/proc/") + e->d_name + "/status");
        std::string line, name;
        int ppid = -1;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("PPid:", 0) == 0) ppid = std::atoi(line.c_str() + 5);
        }
        if (ppid == getpid() && name.rfind("WebKitWebProces", 0) == 0) killed += ::kill(pid, SIGKILL) == 0;
    }
    if (proc) closedir(proc);
    return killed;
}

const char* kBridgeScript = R"JS(
(async () => {
  const t = window.tarnlex, r = {};
  try {
  r.sync = await t.invoke('test_sync', {value: 'abc'});
  r.async = await t.invoke('test_async', {value: 42});
  try { await t.invoke('test_fail', {}); r.reject = 'resolved'; } catch (e) { r.reject = e; }
  r.bytes = Array.from(await t.invoke('test_bytes', new Uint8Array([0, 1, 2, 255])));
  r.unknown = await t.invoke('no_such_command').then(() => 'resolved', e => e);
  const got = new Promise(res => t.listen('test:event', e => res(e.payload)));
  await t.invoke('test_emit', {n: 7});
  r.event = await got;
  r.version = await t.invoke('plugin:app|version');
  r.title = document.title;
  } catch (e) { r.error = String(e) + ' ' + JSON.stringify(e); }
  await t.invoke('test_report', r);
})();
)JS";

bool g_close_reported = false;
std::string g_close_setting;
int g_close_checks = 0;

// After a close request: once the page has reported the dialog event (when the setting asks),
// say whether the window still exists and shows, then quit.
void check_after_close() {
    bool asks = g_close_setting == "ask" || g_close_setting == "unset";
    if (asks && !g_close_reported && ++g_close_checks < 500) {
        platform::run_after(std::chrono::milliseconds(20), check_after_close);
        return;
    }
    out({{"exists", platform::window_exists("main")}, {"visible", platform::is_visible("main")}});
    shell::exit_app(0, true);
}

void poll_page() {
    platform::evaluate_script("main", "window.tarnlex && window.tarnlex.invoke('test_alive', {origin: performance.timeOrigin});");
    platform::run_after(std::chrono::milliseconds(150), poll_page);
}

void on_alive(double origin) {
    if (!g_page_loads.insert(origin).second) return;
    out({{"load", g_page_loads.size()}});
    if (g_scenario == "bridge" && g_page_loads.size() == 1) platform::evaluate_script("main", kBridgeScript);
    if (g_scenario == "crash") {
        if (g_crashes < g_wanted_crashes) {
            ++g_crashes;
            out({{"crash", g_crashes}, {"killed", kill_web_processes()}});
        } else {
            out({{"done", true}, {"reloads", g_page_loads.size() - 1}});
            shell::exit_app(0, true);
        }
    }
    if (g_scenario == "close" && g_page_loads.size() == 1) {
        platform::evaluate_script("main",
            "window.tarnlex.listen('show-close-dialog', e => window.tarnlex.invoke('test_report', {event: 'show-close-dialog', payload: e.payload}));");
        platform::run_after(std::chrono::milliseconds(300), [] {
            platform::request_close("main");
            // The close is handled as soon as the request arrives; only "ask" has the page answer later.
            platform::run_after(std::chrono::milliseconds(100), check_after_close);
        });
    }
    if (g_scenario == "stale-user-quit" && g_page_loads.size() == 1)
        platform::evaluate_script("main", "window.tarnlex.invoke('plugin:process|exit', {code: 0});");
    if (g_scenario == "stale-exit" && g_page_loads.size() == 1) shell::exit_app(0, false);
    if (g_scenario == "signal" && g_page_loads.size() == 1) {
        out({{"signalled", g_signal}});
        ::kill(::getpid(), g_signal);
    }
}

void commands(platform::IpcCall call, platform::IpcReply reply) {
    json args = call.raw ? json() : json::parse(call.body, nullptr, false);
    if (call.command == "test_alive") {
        std::move(reply).json("null");
        on_alive(args.value("origin", 0.0));
    } else if (call.command == "test_sync") {
        std::move(reply).json(json{{"label", call.label}, {"args", args}, {"main", platform::on_main_thread()}}.dump());
    } else if (call.command == "test_async") {
        std::thread([reply = std::move(reply), args]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::move(reply).json(json{{"value", args["value"]}, {"main", platform::on_main_thread()}}.dump());
        }).detach();
    } else if (call.command == "test_fail") {
        std::move(reply).reject(json("失败了").dump());
    } else if (call.command == "test_bytes") {
        std::string data(call.body.rbegin(), call.body.rend());
        std::move(reply).bytes(data + std::string(1, call.raw ? 'R' : 'J'));
    } else if (call.command == "test_emit") {
        std::move(reply).json("null");
        shell::emit_event("test:event", json{{"n", args["n"]}, {"text", "\u2028</script>"}});
    } else if (call.command == "test_report") {
        std::move(reply).json("null");
        out({{"report", args}});
        if (g_scenario == "bridge") shell::exit_app(0, true);
        if (g_scenario == "close") g_close_reported = true;
    } else {
        std::move(reply).reject(json("未知命令: " + call.command).dump());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    g_scenario = argv[1];
    std::string value = argc > 2 ? argv[2] : "";
    if (g_scenario == "crash") g_wanted_crashes = std::atoi(value.c_str());
    if (g_scenario == "signal") {
        g_signal = std::atoi(value.c_str());
        shell::shell_services().exit_cleanups.push_back([] { out({{"cleanup", true}}); });
    }
    if (g_scenario == "close") g_close_setting = value;
    if (g_scenario == "close" && !value.empty())
        shell::shell_services().read_setting = [value](std::string_view key) -> std::optional<std::string> {
            if (key == "app.closeBehavior" && value != "unset") return value;
            return std::nullopt;
        };
    if (g_scenario.rfind("stale-", 0) == 0) {
        // A front-end that answered three heartbeats, then went silent for 61 s, in a process
        // up for two minutes.
        auto& s = shell::diagnostics_state();
        std::uint64_t now = shell::unix_ms_now();
        s.created_ms = now - 120'000;
        s.hb_count = 3;
        s.last_hb_ms = now - 61'000;
    }
    int rc = shell::run(
        [] {
            platform::run_after(std::chrono::milliseconds(100), poll_page);
            return Fallible<void>{};
        },
        commands);
    out({{"exit", rc}});
    return rc;
}
