#pragma once
// Command dispatch: the one entry through which the front-end calls the core. Owns the command
// table, the shared objects commands borrow, the window gate and the in-flight registry.
// Knows no transport: the desktop shell and tests deliver calls and carry answers back.
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipc/call.h"
#include "ipc/command.h"
#include "ipc/shared_objects.h"

namespace tarnlex::ipc {

class Registrar;

// The monotonic clock the gate times calls with; tests inject their own.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class Dispatcher {
public:
    Dispatcher();
    explicit Dispatcher(MonotonicClock clock);
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // The objects commands borrow; register them all during set-up, before calls arrive.
    SharedObjects& shared() { return *shared_; }
    // The same objects, kept alive by async tasks that outlive a call.
    std::shared_ptr<const SharedObjects> shared_objects() const { return shared_; }

    // The command of that exact name (case-sensitive), or null.
    std::shared_ptr<const Command> find(std::string_view name) const;
    // Every command in handler order.
    std::vector<std::shared_ptr<const Command>> commands() const;

    std::chrono::steady_clock::time_point now() const { return clock_(); }

private:
    friend class Registrar;
    // Adds a command; a name registered twice is a programming error (std::logic_error).
    Command& add(Command command);

    MonotonicClock clock_;
    std::shared_ptr<SharedObjects> shared_;
    std::vector<std::shared_ptr<Command>> order_;
    std::unordered_map<std::string_view, std::shared_ptr<Command>> by_name_;
};


// Matches the call's name and runs it: a sync command is answered before this returns, an async
// one is handed to a task that answers later. Gives false only for a name not in the table; the
// call is then left untouched, still to be answered "Command <name> not found" by the caller.
bool invoke_handler(ipc::Dispatcher& dispatcher, ipc::Call&& call);

}  // namespace tarnlex::ipc
