#pragma once
// Inline images of user lines (base64 blocks) saved as files named by their content, so the
// views can show them and the same picture is stored once however often it is read.
#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "transcripts/messages.h"

namespace tarnlex::transcripts::claude_sessions {

inline constexpr std::string_view kChatImageFolder = "tarnlex-chat-images";

// The folder images go to: "tarnlex-chat-images" in the per-user private temporary folder.
Fallible<std::filesystem::path> chat_image_dir();

// The line's text and image parts when its content holds at least one image that could be
// saved; none otherwise. Images that fail to decode or write are dropped alone. The folder is
// asked for only when there is an image to write.
using ImageDirFn = Fallible<std::filesystem::path> (*)();
std::optional<std::vector<SessionMessagePart>> save_inline_images(const nlohmann::json& line,
                                                                  ImageDirFn image_dir = chat_image_dir);

// "png", "jpg", "gif", "webp" or "bmp": sniffed from the bytes first, then the media type.
std::string_view image_extension(std::string_view bytes, std::string_view media_type);

}  // namespace tarnlex::transcripts::claude_sessions
