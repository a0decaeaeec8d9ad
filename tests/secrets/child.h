#pragma once
// Runs test code in forked processes: the key slot and the vault folder are process-wide and
// set once, and the races under test are between real processes.
#include <functional>
#include <string>
#include <sys/types.h>

namespace tarnlex::testing {

// Runs body in a child and returns its report ("" for success, else what went wrong).
std::string run_in_child(const std::function<std::string()>& body);

// A started child whose report is collected by wait().
class Child {
public:
    explicit Child(const std::function<std::string()>& body);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    std::string wait();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
};

// A one-shot gate: children block in pass() until the parent calls open().
class StartGate {
public:
    StartGate();
    ~StartGate();
    void pass();   // in the child
    void open();   // in the parent

private:
    int fds_[2] = {-1, -1};
};

}  // namespace tarnlex::testing
