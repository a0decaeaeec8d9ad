/*
 * Pulls base64 images out of a transcript line and leaves them as files that the message parts
 * point to. save_inline_images first checks that the line has an image block, then walks the
 * blocks in order, keeping texts and, for images, decoding, naming by hash, picking an extension
 * and publishing. A block that fails at some step is skipped and the others go on.
 */
#include "transcripts/inline_images.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/private_temp.h"
#include "core/strict_base64.h"
#include "transcripts/line_text.h"

namespace tarnlex::transcripts::claude_sessions {
namespace {

using json = nlohmann::json;

// The first 12 of the digest's 32 bytes, as 24 hex digits; equal bytes give equal names.
std::string content_hash_name(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (int i = 0; i < 12; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// The pointer reaches into `obj` and lasts only as long as that value does; null stands for a
// non-object, a missing key or a non-string.
const std::string* text_of(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

Fallible<std::filesystem::path> chat_image_dir() { return core::private_temp_subdir(kChatImageFolder); }

std::string_view image_extension(std::string_view b, std::string_view media_type) {
    if (b.starts_with("\x89PNG")) return "png";
    if (b.starts_with("\xFF\xD8\xFF")) return "jpg";
    if (b.starts_with("GIF8")) return "gif";
    // RIFF opens other formats too, so the name at bytes 8 to 11, after the four-byte size,
    // decides.
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "webp";
    if (b.starts_with("BM")) return "bmp";
    if (media_type == "image/jpeg" || media_type == "image/jpg") return "jpg";
    if (media_type == "image/gif") return "gif";
    if (media_type == "image/webp") return "webp";
    if (media_type == "image/bmp") return "bmp";
    return "png";
}

std::optional<std::vector<SessionMessagePart>> save_inline_images(const json& line, ImageDirFn image_dir) {
    const json* content = line_content(line);
    if (!content || !content->is_array()) return std::nullopt;
    bool any_image = false;
    for (const auto& block : *content) {
        const auto* type = text_of(block, "type");
        if (type && *type == "image") any_image = true;
    }
    if (!any_image) return std::nullopt;

    std::vector<SessionMessagePart> parts;
    bool saved = false;
    // Outer empty means not asked yet, an inner error means asked and failed; either answer is
    // kept, so one line asks for the folder at most once.
    std::optional<Fallible<std::filesystem::path>> dir;
    for (const auto& block : *content) {
        const auto* type = text_of(block, "type");
        if (!type) continue;
        if (*type == "text") {
            if (const auto* text = text_of(block, "text"))
                parts.push_back({.kind = SessionMessagePart::Kind::Text, .text = *text});
            continue;
        }
        if (*type != "image") continue;
        // text_of found a "type" here, so the block is known to be an object.
        auto source = block.find("source");
        if (source == block.end()) continue;
        const auto* source_type = text_of(*source, "type");
        if (!source_type || *source_type != "base64") continue;
        const auto* media = text_of(*source, "media_type");
        std::string media_type = media ? *media : std::string("image/png");
        const auto* data = text_of(*source, "data");
        if (!data) continue;
        auto bytes = core::base64::decode(*data);
        if (!bytes || bytes->empty()) continue;
        std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (!dir) dir = image_dir();
        if (!*dir) continue;
        auto path = **dir / fmt::format("{}.{}", content_hash_name(view), image_extension(view, media_type));
        if (!core::publish_private_file(path, view)) continue;
        parts.push_back({.kind = SessionMessagePart::Kind::Image, .path = path.string(), .media_type = media_type});
        saved = true;
    }
    // Texts gathered so far are dropped too when no image was saved.
    if (!saved) return std::nullopt;
    return parts;
}

}  // namespace tarnlex::transcripts::claude_sessions
