// Runs the real application run (window, packed page, bridge, recovery, exit hook) with a test
// command table, then drives one scenario and prints what it saw on standard output.
// Usage: shell_test_host <scenario> [setting value]
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/files.h"
#include "core/json_utils.h"
#include "platform/main_loop.h"
#include "platform/tray.h"
#include "platform/window.h"
#include "shell/diagnostics_state.h"
#include "shell/exit_hook.h"
#include "shell/ipc_bridge.h"
#include "shell/shell.h"
#include "ipc/events.h"
#include "power/keep_awake.h"
#include "pty/backend_choice.h"
#include "tray/tray.h"

using namespace tarnlex;
using nlohmann::json;

namespace {

// Set once in main before shell::run, then compared by name in on_alive and commands. An unknown
// name is not rejected: no scenario branch matches it, so the application runs on with nothing
// here to end it.
std::string g_scenario;
std::string g_argument;
std::set<double> g_page_loads;   // performance.timeOrigin of every page load seen
// Kills done so far in the "crash" scenario, against the number asked for on the command line.
// Both are compared on each new page load, so a kill follows a load and the next load shows that
// the page came back.
int g_crashes = 0;
int g_wanted_crashes = 0;
int g_signal = 0;

// One JSON object per line, flushed at once: standard output into a pipe is block buffered, and a
// line still in the buffer would be lost when a signal ends the process. A reader can also follow
// the run while it is going on.
void out(const json& j) {
    std::printf("%s\n", core::dump_json(j).c_str());
    std::fflush(stdout);
}

// This process's web content processes: counted, or killed as a crash would.
int web_processes(bool kill) {
    int found = 0;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc ? readdir(proc) : nullptr) {
        // Entries that are not processes, such as "self" or "meminfo", convert to 0 and are
        // skipped. A process that ends during the scan leaves its status file unreadable, so name
        // stays empty and the test below fails.
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream status(std::string("/proc/") + e->d_name + "/status");
        std::string line, name;
        int ppid = -1;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("PPid:", 0) == 0) ppid = std::atoi(line.c_str() + 5);
        }
        // The kernel cuts a process name to 15 characters, so the 16 of "WebKitWebProcess" appear
        // without the last "s". Only direct children count, which leaves other tests' processes
        // alone. Without kill each match adds 1; with it, only those the signal reached. The
        // parameter hides the function of that name, hence ::kill.
        if (ppid == getpid() && name.rfind("WebKitWebProces", 0) == 0) found += !kill || ::kill(pid, SIGKILL) == 0;
    }
    if (proc) closedir(proc);
    return found;
}
int kill_web_processes() { return web_processes(true); }

// Every answer goes into r and leaves in one test_report, which is sent even after an exception,
// with r.error set. The expected rejections are caught on the spot so that they become results and
// do not cut the script short. The listener is registered before test_emit is called, or the event
// could pass before anyone listens.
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

// The "access" scenario: pages on a loopback web server, shown in windows of the application's
// group and of the browser group, call the shell and the core and post what they got back to
// the server, which prints it.
const char* kRemotePage = R"HTML(<!doctype html><title>remote</title><script>
const call = (cmd, args) => fetch('ipc://localhost/' + encodeURIComponent(cmd), {method: 'POST',
    headers: {'Content-Type': 'application/json'}, body: JSON.stringify(args || {})})
  .then(async (r) => ({ok: r.ok, value: await r.json()}), (e) => ({error: String(e)}));
// The same calls through the message handler every view has.
const post = (cmd, args) => window.webkit.messageHandlers.tarnlexIpc.postMessage([cmd, JSON.stringify(args || {})])
  .then(([status, type, text]) => ({ok: status === 200, value: JSON.parse(text)}), (e) => ({error: String(e)}));
(async () => {
  const r = {};
  r.version = await call('plugin:app|version');
  r.command = await call('test_sync', {value: 'x'});
  r.minimize = await call('plugin:window|minimize');
  r.posted = {version: await post('plugin:app|version'), command: await post('test_sync', {value: 'x'}),
              minimize: await post('plugin:window|minimize')};
  await fetch('/report' + location.pathname, {method: 'POST', body: JSON.stringify(r)});
})();
</script>)HTML";

// Run in the application's own page, as the counterpart of kRemotePage. Refusals are turned into
// values, so one refused call does not stop those after it. test_home supplies the directory for
// the file paths, since the page cannot read the environment. main's subscription prints events
// whose names begin with "page:", as "page:hello" does.
const char* kAccessScript = R"JS(
(async () => {
  const t = window.tarnlex, r = {};
  try {
    r.version = await t.invoke('plugin:app|version');
    r.command = await t.invoke('test_sync', {value: 'x'});
    r.hostname = await t.invoke('plugin:os|hostname').then(() => 'resolved', (e) => e);
    r.title = await t.invoke('plugin:window|set_title', {label: 'main', value: 'x'}).then(() => 'resolved', (e) => e);
    r.untitled = await t.invoke('plugin:window|set_title', {value: 'x'}).then(() => 'resolved', (e) => e);
    r.emit = await t.invoke('plugin:event|emit', {event: 'page:hello', payload: {n: 1}});
    const home = await t.invoke('test_home');
    const outcome = (p) => p.then(() => 'opened', (e) => e);
    r.urls = [];
    for (const url of ['mailto:someone@example.invalid', 'tel:+15550100', 'http://example.invalid/a',
                       'https://example.invalid/b', 'file://' + home + '/doc.txt', 'vscode://file' + home + '/doc.txt'])
      r.urls.push(await outcome(t.invoke('plugin:opener|open_url', {url})));
    r.with = await outcome(t.invoke('plugin:opener|open_url', {url: 'https://example.invalid/c', with: 'firefox'}));
    r.path = await outcome(t.invoke('plugin:opener|open_path', {path: home + '/doc.txt'}));
    r.reveal = await outcome(t.invoke('plugin:opener|reveal_item_in_dir', {paths: [home + '/doc.txt']}));
  } catch (e) { r.error = String(e) + ' ' + JSON.stringify(e); }
  await t.invoke('test_report', r);
})();
)JS";

int g_access_reports = 0;

void access_report(json report) {
    out(std::move(report));
    // Three pages report: the main one through test_report, and session-1 and extbrowser-1 through
    // the loopback server. They may come in any order; the third ends the run.
    if (++g_access_reports == 3) shell::exit_app(0, true);
}

// Serves kRemotePage at any path and takes "POST /report/<window>" bodies, until the process ends.
int serve_remote_pages() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed address asks for port 0, so the kernel picks a free one and parallel runs do not
    // compete for it; getsockname then reads back which one it was. A failure returns 0 instead of
    // a port.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) return 0;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The thread is detached and handles one connection at a time, each closed after its reply. It
    // captures only the descriptor, by value, so it does not depend on this function's locals once
    // the port is returned.
    std::thread([fd] {
        for (;;) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string req;
            char buf[4096];
            std::size_t body_at = std::string::npos, want = 0;
            // A request may arrive in several pieces. Until the blank line is found the body's
            // start is unknown and reading goes on; after that the total is known. With 120 bytes
            // of headers and a Content-Length of 30, the loop ends at 150 bytes. A closed
            // connection or a read error ends it early.
            while (body_at == std::string::npos || req.size() < body_at + want) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
                if (body_at == std::string::npos && (body_at = req.find("\r\n\r\n")) != std::string::npos) {
                    body_at += 4;
                    auto cl = req.find("Content-Length: ");
                    // The header counts only when it stands before the body, so the same text
                    // inside a body is not taken for a length. A GET has none: want is 0 and
                    // reading stops at the end of the headers. 16 is the length of
                    // "Content-Length: ".
                    want = cl != std::string::npos && cl < body_at ? std::stoul(req.substr(cl + 16)) : 0;
                }
            }
            const std::string line = req.substr(0, req.find("\r\n"));
            std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";
            if (line.starts_with("POST /report/") && body_at != std::string::npos) {
                // The prefix "POST /report/" is 13 characters long. In "POST /report/session-1
                // HTTP/1.1" the next space is at 22, so 9 characters are taken: "session-1".
                std::string window = line.substr(13, line.find(' ', 13) - 13);
                json body = core::parse_json(req.substr(body_at));
                // This is the server's thread. The report is copied and handed to the main thread,
                // because access_report changes a plain counter and may end the application.
                platform::post_to_main([window, body] { access_report({{"remote", window}, {"got", body}}); });
            } else {
                // Only a request for a page gets the HTML; a report is answered with the headers
                // and an empty body, which is enough for the page's fetch to finish.
                reply += kRemotePage;
            }
            (void)!::write(c, reply.data(), reply.size());
            ::close(c);
        }
    }).detach();
    return ntohs(addr.sin_port);
}

void open_remote_windows() {
    int port = serve_remote_pages();
    for (std::string label : {"session-1", "extbrowser-1"}) {
        platform::WindowOptions o;
        o.label = label;
        o.title = label;
        // The label doubles as the path: the page posts to "/report" plus its own
        // location.pathname, and so tells the server which window is speaking.
        o.url = fmt::format("http://127.0.0.1:{}/{}", port, label);
        o.visible = false;
        if (auto made = platform::create_window(o); !made) out({{"window_error", made.error()}});
    }
}

bool g_close_reported = false;
std::string g_close_setting;
int g_close_checks = 0;

// After a close request: once the page has reported the dialog event (when the setting asks),
// say whether the window still exists and shows, then quit.
void check_after_close() {
    // With these two settings the page is expected to hear of the close and report it, so the
    // check waits for that. With any other value the window's state is printed at the first check.
    bool asks = g_close_setting == "ask" || g_close_setting == "unset";
    // The counter moves only while waiting, so there are at most 499 rounds of 20 ms, about 10
    // seconds. When they run out the window's state is printed all the same, without a dialog
    // report before it.
    if (asks && !g_close_reported && ++g_close_checks < 500) {
        platform::run_after(std::chrono::milliseconds(20), check_after_close);
        return;
    }
    out({{"exists", platform::window_exists("main")}, {"visible", platform::is_visible("main")}});
    shell::exit_app(0, true);
}

// Settings kept in a JSON file in HOME, so a second run reads what the first wrote.
std::string settings_file() { return std::string(std::getenv("HOME")) + "/settings.json"; }
// A missing, empty or malformed file gives an empty object, so a first run starts with no settings
// instead of failing.
json read_settings() {
    json j = core::parse_json(core::read_file(settings_file()).value_or(""));
    return j.is_object() ? j : json::object();
}
// Both hooks go through the file each time and keep nothing in memory. A write reads the whole
// object, changes one key and writes all of it back, so the other keys survive. The temporary
// stream closes at the end of its statement, so the next read sees the complete text. Values are
// stored as strings, which is what the reader asks for.
void use_file_settings() {
    shell::shell_services().read_setting = [](std::string_view key) -> std::optional<std::string> {
        json s = read_settings();
        if (!s.contains(key)) return std::nullopt;
        return s[std::string(key)].get<std::string>();
    };
    shell::shell_services().write_setting = [](std::string_view key, std::string_view value) -> Fallible<void> {
        json s = read_settings();
        s[std::string(key)] = value;
        std::ofstream(settings_file()) << core::dump_json(s);
        return {};
    };
}

// Tells the tray probe that the next click may come.
void ready_for_click() {
    if (const char* f = std::getenv("TRAY_READY_FILE")) std::ofstream(f) << "ready";
}

// Runs fn once the tray has settled: registered with a tray host, or sure to have none.
// The bound only ends a wait that would hang: a machine busy starting the suite's windows can
// take seconds to register the icon with the tray host.
void when_tray_settled(std::function<void()> fn, int tries = 0) {
    // The last condition is the bound: a little over 3000 tries of 20 ms, about a minute. If the
    // tray is settled at the first look, fn runs at once, inside the caller.
    bool settled = platform::tray_host_available() || !platform::session_bus_configured() ||
                   !platform::tray_host_present() || tries > 3000;
    if (settled) {
        fn();
        return;
    }
    platform::run_after(std::chrono::milliseconds(20), [fn = std::move(fn), tries] { when_tray_settled(fn, tries + 1); });
}

// Reports every change of the main window's visibility, then invites the next click.
void watch_visibility(bool last) {
    // The state last seen travels in the timer's capture. Starting from true, a window that is
    // already hidden is reported on the first look. A change undone within the 30 ms between two
    // looks goes unseen. The loop has no end of its own and lasts as long as the application.
    bool now = platform::is_visible("main");
    if (now != last) {
        out({{"visible", now}});
        ready_for_click();
    }
    platform::run_after(std::chrono::milliseconds(30), [now] { watch_visibility(now); });
}

platform::Rect g_wanted{};
int g_geometry_checks = 0;
// Once the window reports the wanted place and size (and the listener saw it), quit so the exit
// saves it.
void quit_when_placed() {
    auto r = platform::inner_rect("main");
    bool placed = r && r->x == g_wanted.x && r->y == g_wanted.y && r->width == g_wanted.width && r->height == g_wanted.height;
    // At most 199 waits of 25 ms, about 5 seconds. A window that cannot be read counts as not
    // placed. After the last try the run still ends normally, with "placed" false in the output.
    if (!placed && ++g_geometry_checks < 200) {
        platform::run_after(std::chrono::milliseconds(25), quit_when_placed);
        return;
    }
    out({{"placed", placed}});
    shell::exit_app(0, true);
}

// The terminal back end of the "pty-restart" scenario, chosen as the application chooses it.
std::shared_ptr<pty::PtyBackend> g_pty;
bool g_pty_rpc = false;
// Holds the terminal's id and process id, and its presence also tells the two runs apart. It must
// therefore be absent when the first run starts.
std::string pty_state_file() { return std::string(std::getenv("HOME")) + "/pty-restart.json"; }

// First run: start a terminal and restart from the tray. Second run (started again by the
// watchdog): the terminal is still there, the same process, and still answers.
void pty_restart_phase() {
    json state = core::parse_json(core::read_file(pty_state_file()).value_or(""));
    if (state.is_discarded()) {
        auto id = g_pty->spawn({.file = "/bin/cat"});
        // A failed spawn passes its error on into pid, so the single test of pid below covers both
        // steps.
        auto pid = id ? g_pty->os_pid(*id) : Fallible<std::uint32_t>(std::unexpected(id.error()));
        out({{"phase", 1}, {"rpc", g_pty_rpc}, {"spawned", id.has_value()}, {"error", id ? "" : id.error()}});
        if (!pid) return shell::exit_app(1, true);
        // Written and closed before the restart is asked for: the second run knows the terminal
        // only from this file, and without it would take itself for the first.
        std::ofstream(pty_state_file()) << core::dump_json(json{{"id", *id}, {"pid", *pid}});
        tray::on_menu_event("restart_app");
        return;
    }
    const std::uint32_t id = state["id"];
    bool listed = false;
    for (const auto& [active, session] : g_pty->list_active()) listed |= active == id;
    auto pid = g_pty->os_pid(id);
    bool echoed = false;
    if (g_pty->write(id, "ping-after-restart\n")) {
        // The answer may be split over reads, for instance "ping-af" and "ter-restart", so the
        // search covers all the text gathered so far. At most 20 chunks are read, and a failed
        // read ends the attempt with echoed false.
        std::string seen;
        for (int i = 0; i < 20 && !echoed; ++i) {
            auto chunk = g_pty->read(id);
            if (!chunk) break;
            seen.append(chunk->begin(), chunk->end());
            echoed = seen.find("ping-after-restart") != std::string::npos;
        }
    }
    out({{"phase", 2}, {"rpc", g_pty_rpc}, {"listed", listed}, {"same_process", pid && *pid == state["pid"]}, {"echoed", echoed}});
    (void)g_pty->kill(id);
    shell::exit_app(0, true);
}

// The "companion" scenario: the main page opens the pet's window, in its own web process or (with
// "shared") in the main window's; each load of the companion's page is reported with the number of
// web processes then. A shared one is then crashed: the companion's page must load again.
std::set<double> g_companion_loads;

void poll_companion() {
    platform::evaluate_script("desktop-pet", "window.tarnlex && window.tarnlex.invoke('test_companion', {origin: performance.timeOrigin});");
    platform::run_after(std::chrono::milliseconds(150), poll_companion);
}

void on_companion(double origin) {
    // The poll repeats the same origin for as long as one page lives; only a new value means a new
    // load.
    if (!g_companion_loads.insert(origin).second) return;
    out({{"companion_load", g_companion_loads.size()}, {"web_processes", web_processes(false)}});
    // A companion with its own process is done after its first load. A shared one goes on to the
    // crash at load 1 and ends here at load 2, before the 60 second timer below reports a failure.
    if (g_argument != "shared" || g_companion_loads.size() > 1) return shell::exit_app(0, true);
    out({{"crash", 1}, {"killed", kill_web_processes()}});
    // Starting a web process again can take many seconds on a busy machine.
    platform::run_after(std::chrono::seconds(60), [] {
        out({{"report", {{"error", "the companion's page did not load again after the crash"}}}});
        shell::exit_app(1, true);
    });
}

void poll_page() {
    // The script does nothing while the page has no bridge yet, so it may be sent at any time.
    // Polling never stops, which is how a page loaded again after a crash is noticed: it reports a
    // different timeOrigin.
    platform::evaluate_script("main", "window.tarnlex && window.tarnlex.invoke('test_alive', {origin: performance.timeOrigin});");
    platform::run_after(std::chrono::milliseconds(150), poll_page);
}

// Starts the scenario once the page is up. Most branches ask for the first load, so that a reload
// does not start them twice; "crash" acts on every load.
void on_alive(double origin) {
    if (!g_page_loads.insert(origin).second) return;
    out({{"load", g_page_loads.size()}});
    if (g_scenario == "bridge" && g_page_loads.size() == 1) platform::evaluate_script("main", kBridgeScript);
    if (g_scenario == "access" && g_page_loads.size() == 1) {
        platform::evaluate_script("main", kAccessScript);
        open_remote_windows();
    }
    if (g_scenario == "navigate" && g_page_loads.size() == 1) {
        // A page script tries to leave the application's pages; the page that reports is still ours.
        platform::evaluate_script("main", "window.open('http://127.0.0.1:9/popup'); location.href = 'http://127.0.0.1:9/elsewhere';"
                                          "setTimeout(() => window.tarnlex.invoke('test_report', {href: location.href}), 300);");
        // If the navigation went through, the page's own timer would vanish with it and
        // test_report would never come. This limit turns that silence into an error and exit code
        // 1.
        platform::run_after(std::chrono::seconds(20), [] {
            out({{"report", {{"error", "the page never reported: it was navigated away"}}}});
            shell::exit_app(1, true);
        });
    }
    if (g_scenario == "companion" && g_page_loads.size() == 1) {
        const json options = {{"label", "desktop-pet"}, {"url", "index.html"}, {"width", 200}, {"height", 200},
                              {"shareProcess", g_argument == "shared"}};
        // The JSON text is placed in the script as an object literal; doubled braces are fmt's
        // escape for single ones. A refused window reaches test_report through the catch, which
        // also ends this scenario.
        platform::evaluate_script("main", fmt::format("window.tarnlex.invoke('plugin:webview|create_webview_window', {{options: {}}})"
                                                      ".catch((e) => window.tarnlex.invoke('test_report', {{error: String(e)}}));",
                                                      core::dump_json(options)));
        poll_companion();
    }
    if (g_scenario == "crash") {
        // With 2 crashes wanted, loads 1 and 2 each kill the web processes, and load 3 prints
        // "done" with 3 - 1 = 2 reloads.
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
        // The script above only starts to run when it is sent, so the wait gives its listener time
        // to register before the close request. The tray must be settled too before the window is
        // asked to close.
        platform::run_after(std::chrono::milliseconds(300), [] { when_tray_settled([] {
            platform::request_close("main");
            // The close is handled as soon as the request arrives; only "ask" has the page answer later.
            platform::run_after(std::chrono::milliseconds(100), check_after_close);
        }); });
    }
    if (g_scenario == "tray" && g_page_loads.size() == 1) {
        if (!g_argument.empty()) {
            auto rebuilt = tarnlex::tray::rebuild_menu(g_argument, "codex");
            out({{"rebuilt", rebuilt.has_value()}});
        }
        tarnlex::tray::update_recent_sessions({{"s-1", "  修复登录  "}});
        out({{"tray_state", tarnlex::tray::tray_state() != nullptr}, {"host_available", platform::tray_host_available()}});
        // The watch starts before the click is invited, so a change caused by the first click has
        // something to compare against.
        when_tray_settled([] {
            watch_visibility(true);
            ready_for_click();
        });
    }
    if (g_scenario == "geometry" && g_page_loads.size() == 1) {
        // Meant for two runs with the same HOME: one moves the window and quits, which saves the
        // place in settings.json; a later one with "report" only prints where the window came up.
        if (g_argument == "report") {
            auto r = platform::inner_rect("main");
            out({{"rect", {r->x, r->y, r->width, r->height}}});
            shell::exit_app(0, true);
        } else {
            g_wanted = {200, 150, 1000, 700};
            platform::set_outer_position("main", g_wanted.x, g_wanted.y);
            platform::set_inner_size("main", g_wanted.width, g_wanted.height);
            quit_when_placed();
        }
    }
    if (g_scenario == "keepawake" && g_page_loads.size() == 1) {
        // B is added before A lets go, so the first printed value is taken with one holder left
        // and the second with none. C is not released here, so the application exits while it is
        // held.
        auto& k = tarnlex::power::keep_awake();
        auto a = k.acquire("A");
        out({{"acquired", a.has_value()}, {"error", a ? "" : a.error()}});
        (void)k.acquire("B");
        k.release("A");
        out({{"after_release_a", k.requested()}});
        k.release("B");
        out({{"after_release_b", k.requested()}});
        (void)k.acquire("C");
        out({{"held_at_exit", k.requested()}});
        shell::exit_app(0, true);
    }
    if (g_scenario == "pty-restart" && g_page_loads.size() == 1) pty_restart_phase();
    if (g_scenario == "stale-user-quit" && g_page_loads.size() == 1)
        platform::evaluate_script("main", "window.tarnlex.invoke('plugin:process|exit', {code: 0});");
    // The one exit_app call here that passes false; the other stale scenario leaves through the
    // page's own exit command instead.
    if (g_scenario == "stale-exit" && g_page_loads.size() == 1) shell::exit_app(0, false);
    if (g_scenario == "signal" && g_page_loads.size() == 1) {
        // Printed before the signal is sent, since nothing after it is sure to run. The cleanup
        // registered in main prints its own line if the exit path reaches it.
        out({{"signalled", g_signal}});
        ::kill(::getpid(), g_signal);
    }
}

// Each branch uses up its reply once by moving from it. A raw call carries plain bytes, so its
// body is not parsed and args stays null.
void commands(platform::IpcCall call, platform::IpcReply reply) {
    json args = call.raw ? json() : tarnlex::core::parse_json(call.body);
    if (call.command == "test_alive") {
        // Answered first, because on_alive may kill the web process that waits for the reply, or
        // end the application.
        std::move(reply).json("null");
        on_alive(args.value("origin", 0.0));
    } else if (call.command == "test_companion") {
        std::move(reply).json("null");
        on_companion(args.value("origin", 0.0));
    } else if (call.command == "test_sync") {
        std::move(reply).json(core::dump_json(json{{"label", call.label}, {"args", args}, {"main", platform::on_main_thread()}}));
    } else if (call.command == "test_async") {
        // The reply is moved into another thread and answered there after a pause, which exercises
        // an answer given off the main thread and after this function has returned. The lambda is
        // mutable because the reply is moved out of its capture.
        std::thread([reply = std::move(reply), args]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::move(reply).json(core::dump_json(json{{"value", args["value"]}, {"main", platform::on_main_thread()}}));
        }).detach();
    } else if (call.command == "test_home") {
        std::move(reply).json(core::dump_json(json(std::getenv("HOME"))));
    } else if (call.command == "test_fail") {
        std::move(reply).reject(core::dump_json(json("失败了")));
    } else if (call.command == "test_bytes") {
        // The body comes back reversed, with one letter to show how it arrived: the bytes 0, 1, 2,
        // 255 sent raw return as 255, 2, 1, 0 and "R" (82).
        std::string data(call.body.rbegin(), call.body.rend());
        std::move(reply).bytes(data + std::string(1, call.raw ? 'R' : 'J'));
    } else if (call.command == "test_emit") {
        std::move(reply).json("null");
        // The text holds a line separator, which older JavaScript did not allow inside a string
        // literal, and a closing script tag, which would end an inline script. Both must reach the
        // page unchanged.
        shell::emit_event("test:event", json{{"n", args["n"]}, {"text", "\u2028</script>"}});
    } else if (call.command == "test_report") {
        std::move(reply).json("null");
        if (g_scenario == "access") return access_report({{"report", args}});
        out({{"report", args}});
        // In these scenarios the report is the result, so the run ends with it. For "close" it
        // only sets the flag that check_after_close is waiting for.
        if (g_scenario == "bridge" || g_scenario == "navigate" || g_scenario == "companion") shell::exit_app(0, true);
        if (g_scenario == "close") g_close_reported = true;
    } else {
        std::move(reply).reject(core::dump_json(json("未知命令: " + call.command)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    g_scenario = argv[1];
    std::string value = argc > 2 ? argv[2] : "";
    g_argument = value;
    for (int i = 0; i < argc; ++i) shell::shell_services().arguments.emplace_back(argv[i]);
    if (g_scenario == "geometry") use_file_settings();
    // Static, so the subscription is held past the end of main's own scope. Only three name
    // prefixes are printed, which keeps unrelated events out of the output.
    static ipc::Subscription events = ipc::subscribe([](const ipc::Event& e) {
        if (e.name.starts_with("tray:") || e.name.starts_with("remote:") || e.name.starts_with("page:"))
            out({{"event", e.name}, {"payload", e.payload}});
    });
    if (g_scenario == "crash") g_wanted_crashes = std::atoi(value.c_str());
    if (g_scenario == "signal") {
        g_signal = std::atoi(value.c_str());
        shell::shell_services().exit_cleanups.push_back([] { out({{"cleanup", true}}); });
    }
    if (g_scenario == "close") g_close_setting = value;
    if (g_scenario == "pty-restart") {
        auto chosen = pty::connect_pty_backend([](const std::string&, const std::string&) {});
        g_pty = chosen.backend;
        g_pty_rpc = chosen.rpc_mode;
        tray::PTY_VIA_RPC.exchange(chosen.rpc_mode);
    }
    if (g_scenario == "close" && !value.empty())
        shell::shell_services().read_setting = [value](std::string_view key) -> std::optional<std::string> {
            // "unset" answers like a key that was never stored, so the application's own default
            // applies. Every other key is answered as missing too. With no value on the command
            // line the normal reader stays in place.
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
        // Measured from created_ms, the last heartbeat falls at 120 - 61 = 59 seconds, so it lies
        // after the start as a real one would.
        s.last_hb_ms = now - 61'000;
    }
    int rc = shell::run(
        [] {
            platform::run_after(std::chrono::milliseconds(100), poll_page);
            return Fallible<void>{};
        },
        commands);
    // Printed only when shell::run returns, so a process that ends in another way leaves no "exit"
    // line.
    out({{"exit", rc}});
    return rc;
}
