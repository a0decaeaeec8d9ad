#pragma once
// A real OpenSSH server on 127.0.0.1 for tests, started from a temporary folder with its own
// host key, port, authorized keys and home folder (remote sessions get HOME set to it, so tests
// never touch the real home), and its own tmux folder, whose servers end with it. Runs as the current user; as root it needs the privilege
// separation folder /run/sshd, which it creates when missing.
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/temp_dir.h"

namespace tarnlex::testing {

class SshdFixture {
public:
    struct Options {
        std::vector<std::string> extra_config;  // sshd_config lines, e.g. "MaxSessions 1"
        // More variables of remote sessions ("PATH=/shim:/usr/bin:/bin"); sshd takes only its
        // first SetEnv line, so they join HOME's.
        std::vector<std::string> session_env;
    };
    SshdFixture();
    explicit SshdFixture(Options options);
    ~SshdFixture();
    SshdFixture(const SshdFixture&) = delete;
    SshdFixture& operator=(const SshdFixture&) = delete;

    // Empty while the server runs; otherwise why it could not start (tests skip with it).
    const std::string& skip_reason() const { return skip_reason_; }

    std::uint16_t port() const { return port_; }
    const std::string& user() const { return user_; }
    // HOME of every remote session.
    const std::filesystem::path& home() const { return home_; }
    // An unencrypted ed25519 key the server accepts.
    const std::filesystem::path& client_key() const { return client_key_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    // The host key's fingerprint as `ssh-keygen -lf` prints it ("SHA256:...").
    std::string host_fingerprint() const;

    // Adds a public key file to the authorized keys.
    void authorize(const std::filesystem::path& public_key);
    // Runs ssh-keygen with these arguments; aborts the test on failure.
    static void keygen(const std::vector<std::string>& args);

    // Stops and starts the server on the same port (existing connections are cut by stop()).
    void stop();
    void start();
    // A new host key; takes effect at the next start().
    void regenerate_host_key();
    // Cuts every open connection at once, as a network that went away (kills the per-connection
    // server processes and what runs under them, none told of another's end) but keeps listening.
    void kill_sessions();
    // Stops (SIGSTOP) every per-connection server process: connections go silent, like a dead
    // network path. stop() still ends them.
    void freeze_sessions();

private:
    void write_config();
    void signal_sessions(int sig);
    void end_tmux_servers();
    TempDir dir_;
    Options options_;
    std::string skip_reason_;
    std::string user_;
    std::uint16_t port_ = 0;
    std::filesystem::path home_, client_key_, host_key_, config_, authorized_;
    std::filesystem::path tmux_dir_;  // the sessions' TMUX_TMPDIR
    pid_t pid_ = -1;
    bool served_ = false;  // sshd listened on port_ once: restarts keep that port
};

}  // namespace tarnlex::testing
