#pragma once
// Area `src/headless/`: Claude Code run headless. Owns the chat children over stream-json (one
// child per chat: its pipes, readers, batches, control requests, the session registry and its
// lifecycle) and the one-shot commit-message runs of the agent CLIs. Never starts a child
// through a shell, and never lets a chat child outlive the application.
//
// wire.h: the lines exchanged with a chat child and the items its output becomes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tarnlex::headless {

// One item made from a line of the child's output, with the weight the batcher adds up.
struct StreamItem {
    nlohmann::json value;  // {"kind": "event" | "raw" | "oversized" | "ioError" | "stderr", ...}
    std::uint64_t weight = 0;
};

// A complete stdout line (its line feed removed, at most the line limit long); none when it is
// only line ends.
std::optional<StreamItem> stdout_item(std::string_view line_bytes);
StreamItem oversized_item(std::uint64_t bytes_with_line_feed);
StreamItem io_error_item(std::string message);

// "<prefix><uuid v4>"; prefixes "ctl-", "pm-", "mdl-", "int-".
std::string request_id(std::string_view prefix);

using ControlFields = std::vector<std::pair<std::string, nlohmann::json>>;
// The control-request line, its final "\n" included.
std::string write_control_request(const std::string& request_id, const std::string& subtype, const ControlFields& fields);

// The user-message line for these content blocks, its final "\n" included.
std::string user_message_line(const nlohmann::json& blocks);

// One part of a user message: text, or an image file read from disk.
struct UserContentPart {
    enum class Kind { Text, ImagePath } kind = Kind::Text;
    std::string text;  // Text
    std::string path;  // ImagePath
};

// The content blocks of the parts: empty texts skipped, images checked (size, kind by their
// first bytes) and inlined as base64. The first bad part fails the whole message.
Fallible<nlohmann::json> encode_content_parts(const std::vector<UserContentPart>& parts);

// "image/png", "image/jpeg", "image/gif" or "image/webp" by the first bytes; none otherwise.
std::optional<std::string> image_media_type(std::string_view bytes);

// "bypassPermissions" or "default" when the trimmed text is exactly one of them.
std::optional<std::string> permission_mode_arg(std::string_view text);

}  // namespace tarnlex::headless
