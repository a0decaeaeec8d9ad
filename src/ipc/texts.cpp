#include "ipc/texts.h"

#include <fmt/format.h>

namespace tarnlex::ipc::texts {

std::string command_not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string invalid_args(std::string_view command, std::string_view key, std::string_view text) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, text);
}

std::string missing_key(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string state_not_managed(std::string_view command, std::string_view key) {
    return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                       key, command);
}

std::string preview_blocked(std::string_view command) { return fmt::format("preview window blocked command: {}", command); }

std::string embed_blocked(std::string_view command) { return fmt::format("embed panel blocked command: {}", command); }

std::string slow_command(std::string_view command, std::int64_t ms) {
    return fmt::format("[SLOW-CMD] {} 占用主线程 {}ms", command, ms);
}

std::string body_failed(std::string_view command, std::string_view what) {
    return fmt::format("command {} failed: {}", command, what);
}

}  // namespace tarnlex::ipc::texts
