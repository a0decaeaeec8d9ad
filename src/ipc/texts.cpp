/*
 * Builds the texts of dispatch, either through core::say with a message key and named placeholders
 * or as fixed wording through fmt. invalid_args alone rewrites its cause first, through
 * decoder_cause.
 */
#include "ipc/texts.h"

#include <fmt/format.h>

#include "core/say.h"

namespace tarnlex::ipc::texts {

std::string command_not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

namespace {

// The decoder's commonest text, a record's member missing ("missing field `k`"), said so that the
// page shows it in its language; the decoder keeps its own wording for its other readers.
std::string decoder_cause(std::string_view text) {
    constexpr std::string_view lead = "missing field `";
    // The size test stops a text that is just the lead, whose last backtick would count as both
    // opening and closing one and make the length below wrap around.
    if (!text.starts_with(lead) || !text.ends_with('`') || text.size() <= lead.size()) return std::string(text);
    // For "missing field `path`", 20 characters with a lead of 15, the length is 20 - 15 - 1 = 4,
    // which leaves "path".
    const std::string_view field = text.substr(lead.size(), text.size() - lead.size() - 1);
    // A backtick inside means more than one quoted name, as in "missing field `a` in `b`", so the
    // text is kept whole.
    if (field.find('`') != std::string_view::npos) return std::string(text);
    return core::say("ipc.missing_field", "缺少字段 `{field}`", {field});
}

}  // namespace

std::string invalid_args(std::string_view command, std::string_view key, std::string_view text) {
    return core::say("ipc.invalid_args", "命令 `{command}` 的参数 `{key}` 无效: {cause}", {command, key, decoder_cause(text)});
}

std::string missing_key(std::string_view command, std::string_view key) {
    return core::say("ipc.missing_key", "命令 {command} 缺少必需的参数 {key}", {command, key});
}

std::string bytes_payload(std::string_view command, std::string_view key) {
    return core::say("ipc.bytes_payload", "命令 {command} 的参数 {key} 需要一个值，但这次调用传的是字节数据", {command, key});
}

std::string state_not_managed(std::string_view command, std::string_view key) {
    // The key fills the first slot and the command the second, the reverse of the parameters.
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

std::string body_not_json() { return core::say("ipc.body_not_json", "调用的参数不是 JSON"); }

}  // namespace tarnlex::ipc::texts
