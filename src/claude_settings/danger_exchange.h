#pragma once
// The file exchange between the guard script and the application: the script writes
// "<id>.req.json", the watcher claims it by deleting it, and respond_danger_command writes
// "<id>.res.json". The folder is per user ($XDG_RUNTIME_DIR/tarnlex-danger-guard, else
// /tmp/tarnlex-danger-guard-<uid>), 0700, and both sides refuse it unless it is a real folder of
// the user open to nobody else: otherwise another local user could read the commands, spoof
// requests or approve a blocked command.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::claude_settings {

inline constexpr std::string_view kDangerRequestEvent = "danger-command-request";

struct DangerRequest {
    std::string id;
    std::string command;
    std::string label;
    std::string session_id;  // "sessionId", "" when absent
    std::int64_t ts = 0;     // milliseconds since 1970, 0 when absent
};

nlohmann::ordered_json to_json(const DangerRequest& request);
// id, command and label are required strings; other members are ignored.
std::optional<DangerRequest> parse_danger_request(std::string_view text);

// Where the folder lies (it may not exist yet).
std::filesystem::path exchange_dir();
// The folder, made 0700 when missing; a link, a folder of another user or one open to group or
// others is refused.
Fallible<std::filesystem::path> open_exchange_dir();

// Non-empty, ASCII letters, digits, "-" and "_" only: an id never names a path elsewhere.
bool valid_request_id(std::string_view id);
// Writes {"approved": <bool>} as "<id>.res.json" (0600, temporary file and rename). Whether a
// request with this id waits is not checked.
Fallible<void> respond_danger_command(const std::string& id, bool approved);

// One pass of the watcher over dir: every "*.req.json" is read, deleted (which tells the script
// it was taken up) and, when it parses, handed to sink. Other files are left alone.
void claim_requests(const std::filesystem::path& dir, const std::function<void(const DangerRequest&)>& sink);

}  // namespace tarnlex::claude_settings
