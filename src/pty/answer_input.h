#pragma once
// Where a terminal's screen model sends its answers to the program's requests (device
// attributes, cursor position, ...): the program's input. The screen model is the one that
// answers, with a window or without; the page's emulator leaves these requests to it, so each
// is answered once. Answers made before the process is known wait for it.
#include <cstdint>
#include <mutex>
#include <string>

#include "pty/pty_process.h"

namespace tarnlex::pty {

class AnswerInput {
public:
    // From the thread that feeds the screen model.
    void send(std::string answers);
    // The process has started: what waited goes to it, later answers at once.
    void attach(manager::PtyProcess& process);
    // Before the process is freed.
    void detach();

private:
    std::mutex mu_;
    manager::PtyProcess* process_ = nullptr;
    bool detached_ = false;
    std::string waiting_;
};

}  // namespace tarnlex::pty
