/*
 * Holds the table of commands and starts the one a call names. The name index and the ordered list
 * share the same entries, so a lookup and a listing give the same objects.
 */
#include "ipc/dispatcher.h"

#include <stdexcept>

namespace tarnlex::ipc {

std::string_view to_string(Mode mode) { return mode == Mode::sync ? "sync" : "async"; }
std::string_view to_string(ErrorStyle errors) { return errors == ErrorStyle::message ? "message" : "command_error"; }
std::string_view to_string(ReplyKind reply) { return reply == ReplyKind::json ? "json" : "raw"; }

// A steady clock, so changes to the system time cannot distort the durations the gate measures.
Dispatcher::Dispatcher() : Dispatcher([] { return std::chrono::steady_clock::now(); }) {}

Dispatcher::Dispatcher(MonotonicClock clock)
    : clock_(std::move(clock)), shared_(std::make_shared<SharedObjects>()) {}

Command& Dispatcher::add(Command command) {
    auto entry = std::make_shared<Command>(std::move(command));
    // The key views the name inside the entry, which never moves again.
    if (!by_name_.emplace(entry->spec.name, entry).second)
        throw std::logic_error("command registered twice: " + entry->spec.name);
    // Reached only for a new name: a duplicate throws above and leaves the order as it was.
    order_.push_back(entry);
    return *entry;
}

std::shared_ptr<const Command> Dispatcher::find(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const Command>> Dispatcher::commands() const { return {order_.begin(), order_.end()}; }

bool invoke_handler(ipc::Dispatcher& dispatcher, ipc::Call&& call) {
    auto command = dispatcher.find(call.command);
    // Returns before the call is moved from, so deliver can still reject it by name.
    if (!command) return false;
    command->arm(command, std::move(call), dispatcher.shared_objects());
    return true;
}

}  // namespace tarnlex::ipc
