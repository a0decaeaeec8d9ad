/*
 * Starts rclone as a child process that serves a temporary folder over WebDAV on a free loopback
 * port, and stops it on destruction. The constructor first makes a certificate if TLS is asked
 * for, then launches the child and polls until the port accepts connections. A failure does not
 * throw: it fills the skip reason and returns early, so tests must look at that text before they
 * use the URL.
 */
#include "sync/webdav_server.h"

#include <chrono>
#include <thread>

#include "core/child_process.h"
#include "core/long_lived_child.h"
#include "support/ports.h"

namespace fs = std::filesystem;

namespace tarnlex::sync::testing {

namespace {
constexpr const char* kRclone = "/usr/bin/rclone";
}

WebDavServer::WebDavServer(bool tls) : tls_(tls) {
    if (!fs::exists(kRclone)) {
        skip_reason_ = "rclone is not installed (scripts/packages.txt lists it)";
        return;
    }
    fs::create_directories(root());
    core::Command cmd{kRclone, {"serve", "webdav", root().string()}};
    if (tls) {
        core::Command openssl{"openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                          "/CN=127.0.0.1", "-keyout", (dir_ / "key.pem").string(), "-out",
                                          (dir_ / "cert.pem").string()}};
        auto made = core::run_hidden(openssl, std::chrono::seconds(60));
        if (!made || !made->success()) {
            skip_reason_ = "openssl could not make a certificate";
            return;
        }
        cmd.args.insert(cmd.args.end(), {"--cert", (dir_ / "cert.pem").string(), "--key", (dir_ / "key.pem").string()});
    }
    port_ = tarnlex::testing::free_loopback_port();
    cmd.args.insert(cmd.args.end(), {"--addr", "127.0.0.1:" + std::to_string(port_), "--user", kUser, "--pass", kPassword});
    // Gives rclone a configuration path inside the temporary folder, so the settings of the user
    // running the tests play no part.
    cmd.set_env("RCLONE_CONFIG", (dir_ / "rclone.conf").string());
    core::LongLivedOptions options;
    options.inherit_stdio = false;
    auto pid = core::spawn_long_lived(cmd, options);
    if (!pid) {
        skip_reason_ = "rclone could not start: " + pid.error();
        return;
    }
    pid_ = *pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!tarnlex::testing::loopback_port_accepts(port_)) {
        // Asked on each round, so a child that dies at once is reported at once instead of after
        // 20 seconds. Its id is then cleared, because the destructor must not stop a process that
        // has already been waited for.
        if (auto ended = core::try_wait(pid_); ended && *ended) {
            pid_ = -1;
            skip_reason_ = "rclone exited at start";
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The id is kept here: the child still runs, and the destructor stops it.
            skip_reason_ = "rclone did not listen within 20 s";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

WebDavServer::~WebDavServer() {
    if (pid_ > 0) core::stop_child(pid_, std::chrono::seconds(2));
}

std::string WebDavServer::url(const std::string& folder) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/" + folder;
}

}  // namespace tarnlex::sync::testing
