#pragma once
// The fixed texts of dispatch: rejections the front-end receives and the slow-command line.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnlex::ipc::texts {

inline constexpr std::string_view kNotWindowView = "current webview is not a WebviewWindow";

std::string command_not_found(std::string_view command);
// A parameter that could not be decoded, the decoder's text as its cause (said; in English
// "invalid args `<key>` for command `<command>`: <text>").
std::string invalid_args(std::string_view command, std::string_view key, std::string_view text);
std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);
std::string state_not_managed(std::string_view command, std::string_view key);
std::string preview_blocked(std::string_view command);
std::string embed_blocked(std::string_view command);
// "[SLOW-CMD] <command> 占用主线程 <ms>ms"
std::string slow_command(std::string_view command, std::int64_t ms);
// A body that threw instead of returning its error.
std::string body_failed(std::string_view command, std::string_view what);
// A call whose body is not JSON at all.
std::string body_not_json();

}  // namespace tarnlex::ipc::texts
