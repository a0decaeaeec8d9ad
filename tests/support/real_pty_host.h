#pragma once
// The real tarnlex-pty-host of the build on a socket in a test's temporary folder, stopped at the
// end. Test targets that use it depend on the tarnlex-pty-host target and link tarnlex_pty.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/long_lived_child.h"
#include "pty/endpoint.h"
#include "support/eventually.h"
#include "support/machine_load.h"
#include "support/paths.h"

extern char** environ;

namespace tarnlex::testing {

class RealPtyHost {
public:
    explicit RealPtyHost(const std::filesystem::path& socket, std::size_t ring_bytes = 65536) : socket_(socket) {
        std::string exe = ::tarnlex::testing::binary_dir().string() + "/bin/tarnlex-pty-host";
        std::string ring = std::to_string(ring_bytes);
        std::vector<std::string> args = {exe, "--endpoint", socket.string(), "--ring-bytes", ring};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        // The path appears at bind, before listen: ready once a connection is accepted.
        if (!eventually([this] { return pid_ > 0 && accepts(); }, std::chrono::seconds(10)))
            std::cerr << "tarnlex-pty-host did not accept on " << socket.string() << " within 10 s (the machine: " << machine_load() << ")\n";
    }
    ~RealPtyHost() { stop(); }
    RealPtyHost(const RealPtyHost&) = delete;
    RealPtyHost& operator=(const RealPtyHost&) = delete;
    // SIGTERM, then SIGKILL if it has not ended after two seconds.
    void stop() {
        if (pid_ <= 0) return;
        core::stop_child(pid_, std::chrono::seconds(2));
        pid_ = -1;
    }
    bool ok() const { return pid_ > 0 && std::filesystem::exists(socket_); }
    bool accepts() const {
        auto fd = pty::rpc::connect_endpoint(socket_);
        if (fd) ::close(*fd);
        return fd.has_value();
    }
    // Resident memory of the host process.
    std::size_t rss_kib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
        return 0;
    }
    std::string endpoint() const { return socket_.string(); }

private:
    std::filesystem::path socket_;
    pid_t pid_ = -1;
};

}  // namespace tarnlex::testing
