#include "child.h"

#include <cerrno>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnlex::testing {

Child::Child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        std::string report;
        try {
            report = body();
        } catch (const std::exception& e) {
            report = fmt::format("exception: {}", e.what());
        }
        std::size_t done = 0;
        while (done < report.size()) {
            auto n = ::write(fds[1], report.data() + done, report.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    read_fd_ = fds[0];
}

Child::~Child() {
    if (pid_ > 0) wait();
}

std::string Child::wait() {
    if (pid_ <= 0) return "fork failed";
    std::string report;
    char buf[4096];
    for (;;) {
        auto n = ::read(read_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        report.append(buf, static_cast<std::size_t>(n));
    }
    ::close(read_fd_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fmt::format("child ended abnormally (status {}): {}", status, report);
    return report;
}

std::string run_in_child(const std::function<std::string()>& body) { return Child(body).wait(); }

StartGate::StartGate() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
}

StartGate::~StartGate() {
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

void StartGate::pass() {
    ::close(fds_[1]);
    fds_[1] = -1;
    char c;
    while (::read(fds_[0], &c, 1) < 0 && errno == EINTR) {
    }
}

void StartGate::open() {
    ::close(fds_[1]);
    fds_[1] = -1;
}

}  // namespace tarnlex::testing
