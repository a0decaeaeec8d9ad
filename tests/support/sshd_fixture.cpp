#include "support/sshd_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/child_process.h"
#include "core/long_lived_child.h"
#include "support/machine_load.h"
#include "support/ports.h"

namespace tarnlex::testing {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

// Parent pid of every process, from /proc.
std::map<pid_t, pid_t> parents() {
    // The command name in /proc/<pid>/stat may itself hold spaces and parentheses, so fields are
    // read after the last ')'. "42 (a) b) S 7 ..." gives state S and parent 7, stored as out[42] =
    // 7. A process that ended since the listing reads as an empty line and is skipped.
    std::map<pid_t, pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        pid_t ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) out[std::stoi(name)] = ppid;
    }
    return out;
}

}  // namespace

SshdFixture::SshdFixture() : SshdFixture(Options{}) {}

SshdFixture::SshdFixture(Options options) : options_(std::move(options)) {
    if (!std::filesystem::exists(kSshd) || !core::find_in_path("ssh-keygen", getenv("PATH") ? getenv("PATH") : "")) {
        skip_reason_ = "OpenSSH server (openssh-server) is not installed";
        return;
    }
    if (geteuid() == 0 && !std::filesystem::exists("/run/sshd")) {
        // sshd running as root insists on its privilege separation folder.
        std::filesystem::create_directories("/run/sshd");
        ::chmod("/run/sshd", 0755);
    }
    // getpwuid answers null for a user without a passwd entry; user_ then stays empty.
    if (auto* pw = getpwuid(geteuid())) user_ = pw->pw_name;
    home_ = dir() / "home";
    std::filesystem::create_directories(home_);
    host_key_ = dir() / "host_ed25519";
    client_key_ = dir() / "client_ed25519";
    authorized_ = dir() / "authorized_keys";
    config_ = dir() / "sshd_config";
    keygen({"-q", "-t", "ed25519", "-N", "", "-f", host_key_.string()});
    keygen({"-q", "-t", "ed25519", "-N", "", "-f", client_key_.string()});
    write_file(authorized_, "");
    authorize(client_key_.string() + ".pub");
    port_ = free_loopback_port();
    write_config();
    start();
}

SshdFixture::~SshdFixture() {
    stop();
    // Comes after stop(), so no session is left to start another tmux server, and before dir_ is
    // removed, while the sockets can still be reached.
    end_tmux_servers();
}

// The tmux servers the sessions started outlive them (they leave their session): each is asked to
// end through its socket.
void SshdFixture::end_tmux_servers() {
    std::error_code ec;
    // tmux keeps its sockets in a subfolder named after the user id: for user 1000,
    // tmux_dir_/tmux-1000. tmux_dir_ is still empty when the constructor returned before
    // write_config().
    const auto sockets = tmux_dir_ / ("tmux-" + std::to_string(geteuid()));
    if (tmux_dir_.empty() || !std::filesystem::is_directory(sockets, ec)) return;
    for (const auto& e : std::filesystem::directory_iterator(sockets, ec)) {
        if (!e.is_socket(ec)) continue;
        auto cmd = core::hidden_command("tmux");
        cmd.args = {"-S", e.path().string(), "kill-server"};
        (void)core::run_hidden(cmd, std::chrono::seconds(10));
    }
}

void SshdFixture::keygen(const std::vector<std::string>& args) {
    auto cmd = core::hidden_command("ssh-keygen");
    cmd.args = args;
    auto out = core::run_hidden(cmd, std::chrono::seconds(30));
    if (!out || out->exit_code != 0)
        throw std::runtime_error("ssh-keygen failed: " + (out ? out->stderr_data : out.error().message));
}

void SshdFixture::write_config() {
    // SetEnv is left without a line end so that the session variables and TMUX_TMPDIR join the
    // same line, as in "SetEnv HOME=/t/home PATH=/shim TMUX_TMPDIR=/t/tmux".
    std::string text = "Port " + std::to_string(port_) +
                       "\nListenAddress 127.0.0.1\n"
                       "HostKey " + host_key_.string() +
                       "\nAuthorizedKeysFile " + authorized_.string() +
                       "\nPidFile none\nUsePAM no\nStrictModes no\nPermitRootLogin yes\n"
                       "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                       "SetEnv HOME=" + home_.string();
    for (const auto& variable : options_.session_env) text += " " + variable;
    // Every test's sessions run as the same user: without a folder of its own, one test's tmux
    // server would show another's sessions.
    tmux_dir_.clear();
    // A folder the test passed itself is remembered rather than added twice: "TMUX_TMPDIR=/x"
    // yields /x. Servers found there are ended with the fixture too.
    for (const auto& variable : options_.session_env)
        if (variable.starts_with("TMUX_TMPDIR=")) tmux_dir_ = variable.substr(std::string_view("TMUX_TMPDIR=").size());
    if (tmux_dir_.empty()) {
        tmux_dir_ = dir_.path() / "tmux";
        std::filesystem::create_directories(tmux_dir_);
        text += " TMUX_TMPDIR=" + tmux_dir_.string();
    }
    text += "\nSubsystem sftp internal-sftp\nLogLevel VERBOSE\n";
    // For most keywords sshd keeps the first value it reads, so an extra line cannot override a
    // setting written above, such as PermitRootLogin.
    for (const auto& line : options_.extra_config) text += line + "\n";
    write_file(config_, text);
}

std::string SshdFixture::host_fingerprint() const {
    auto cmd = core::hidden_command("ssh-keygen");
    cmd.args = {"-l", "-E", "sha256", "-f", host_key_.string() + ".pub"};
    auto out = core::run_hidden(cmd, std::chrono::seconds(30));
    if (!out || out->exit_code != 0) return {};
    // "256 SHA256:xxxx comment (ED25519)"
    auto& text = out->stdout_data;
    // In "256 SHA256:abc me (ED25519)" b is 4 and e is 14, so the ten characters "SHA256:abc" are
    // returned.
    auto b = text.find("SHA256:");
    auto e = text.find(' ', b);
    return text.substr(b, e - b);
}

void SshdFixture::authorize(const std::filesystem::path& public_key) {
    // Appends, so keys authorized earlier stay valid. sshd reads the file at each login, hence no
    // restart is needed.
    std::ofstream out(authorized_, std::ios::app);
    out << read_file(public_key);
}

void SshdFixture::start() {
    if (!skip_reason_.empty() || pid_ > 0) return;
    const auto log = dir() / "sshd.log";
    for (int attempt = 1;; ++attempt) {
        core::Command cmd;
        cmd.program = kSshd;
        // -D keeps sshd in the foreground: the spawned pid is then the listener itself, the root
        // that signal_sessions() searches from.
        cmd.args = {"-D", "-f", config_.string(), "-E", log.string()};
        core::LongLivedOptions o;
        o.inherit_stdio = false;
        const auto logged = read_file(log).size();  // sshd appends: only what this start wrote counts
        auto pid = core::spawn_long_lived(cmd, o);
        if (!pid) {
            skip_reason_ = "sshd could not start: " + pid.error();
            return;
        }
        pid_ = *pid;
        // sshd's own word that it holds the port: something else accepting there is not sshd.
        const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            auto text = read_file(log);
            if (text.find(listening, logged) != std::string::npos) {
                served_ = true;
                return;
            }
            if (auto ended = core::try_wait(pid_); ended && *ended) {
                pid_ = -1;
                // Another program took the port between its choice and sshd's bind: a first start
                // moves to a new one (a restart keeps its port, which clients know).
                if (!served_ && attempt < 3 && text.find("Address already in use", logged) != std::string::npos) break;
                skip_reason_ = "sshd exited at start: " + text.substr(logged);
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                // pid_ stays set here, so the destructor still ends the process that never got to
                // listen.
                skip_reason_ = "sshd did not listen within 10 s (the machine: " + machine_load() + ")";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        port_ = free_loopback_port();
        // The port is written in the config, so the next attempt would try the old one without
        // this.
        write_config();
    }
}

void SshdFixture::stop() {
    if (pid_ <= 0) return;
    // Must precede the end of the listener: once it is gone its children get another parent, and
    // the search from pid_ would miss them.
    kill_sessions();
    core::stop_child(pid_, std::chrono::seconds(2));
    pid_ = -1;
}

void SshdFixture::regenerate_host_key() {
    // ssh-keygen asks before it overwrites an existing key, so the old pair has to go first.
    std::filesystem::remove(host_key_);
    std::filesystem::remove(host_key_.string() + ".pub");
    keygen({"-q", "-t", "ed25519", "-N", "", "-f", host_key_.string()});
}

// A network that goes away takes every connection at once. Killed one by one, a per-connection
// server could see its shell die first and tell the client the shell was killed, which is not a
// lost connection: all of them are stopped before any is killed, so none runs again.
void SshdFixture::kill_sessions() {
    signal_sessions(SIGSTOP);
    signal_sessions(SIGKILL);
}

void SshdFixture::freeze_sessions() { signal_sessions(SIGSTOP); }

void SshdFixture::signal_sessions(int sig) {
    if (pid_ <= 0) return;
    auto tree = parents();
    std::set<pid_t> doomed;
    bool grew = true;
    // Repeats until a pass adds nothing, because the map is ordered by pid and a child can come
    // before its parent. With sshd 100, session 200 and its shell 150, the first pass adds 200,
    // the second 150, the third ends the loop.
    while (grew) {
        grew = false;
        for (auto [pid, ppid] : tree) {
            if ((ppid == pid_ || doomed.contains(ppid)) && !doomed.contains(pid)) {
                doomed.insert(pid);
                grew = true;
            }
        }
    }
    // Signals go out only after the whole set is known: killing a parent during the search would
    // move its children out of the tree.
    for (pid_t pid : doomed) ::kill(pid, sig);
}

}  // namespace tarnlex::testing
