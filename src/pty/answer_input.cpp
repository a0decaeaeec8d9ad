#include "pty/answer_input.h"

#include "core/log.h"

namespace tarnlex::pty {
namespace {

void write_to(manager::PtyProcess& process, const std::string& answers) {
    // Refused only when the program has left a full queue of input unread: it reads nothing now.
    if (auto sent = process.write(reinterpret_cast<const std::uint8_t*>(answers.data()), answers.size()); !sent)
        core::log::warn("tarnlex_lib::pty", "terminal answer not sent: {}", sent.error());
}

}  // namespace

void AnswerInput::send(std::string answers) {
    if (answers.empty()) return;
    std::lock_guard lock(mu_);
    if (detached_) return;
    if (!process_) {
        waiting_ += answers;
        return;
    }
    write_to(*process_, answers);
}

void AnswerInput::attach(manager::PtyProcess& process) {
    std::lock_guard lock(mu_);
    process_ = &process;
    if (!waiting_.empty()) write_to(process, std::exchange(waiting_, {}));
}

void AnswerInput::detach() {
    std::lock_guard lock(mu_);
    process_ = nullptr;
    detached_ = true;
    waiting_.clear();
}

}  // namespace tarnlex::pty
