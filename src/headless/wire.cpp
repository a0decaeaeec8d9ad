#include "headless/wire.h"

#include <cmath>
#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "core/files.h"
#include "core/json_scan_dom.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "core/uuid.h"
#include "headless/limits.h"

namespace tarnlex::headless {

namespace fs = std::filesystem;

namespace {

// {"kind": kind, key: value}, built member by member (the brace form builds each pair as an
// array first: a third of the allocations of a short line).
nlohmann::json kind_item(const char* kind, const char* key, nlohmann::json value) {
    nlohmann::json item(nlohmann::json::value_t::object);
    item["kind"] = kind;
    item[key] = std::move(value);
    return item;
}

}  // namespace

std::optional<StreamItem> stdout_item(std::string_view line_bytes) {
    // Line ends are ASCII and never part of a character, so they come off before the decoding.
    std::string_view text = line_bytes;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    StreamItem item;
    // Nearly every line is an object the scan reads where it lies, checking its strings as UTF-8
    // on the way: such a line is valid UTF-8 whole, and needs no pass of its own to tell.
    if (auto scanned = core::scan_json_object(text)) {
        item.weight = text.size();
        item.value = kind_item("event", "event", std::move(*scanned));
        return item;
    }
    // Only a line with invalid bytes is copied.
    std::string repaired;
    if (core::first_invalid_utf8(text)) text = repaired = core::lossy_utf8(text);
    item.weight = text.size();
    auto parsed = core::parse_json_scanned(text);
    if (parsed.is_discarded()) item.value = kind_item("raw", "line", std::string(text));
    else item.value = kind_item("event", "event", std::move(parsed));
    return item;
}

StreamItem oversized_item(std::uint64_t bytes_with_line_feed) {
    return {{{"kind", "oversized"}, {"bytes", bytes_with_line_feed}}, 0};
}

StreamItem io_error_item(std::string message) { return {{{"kind", "ioError"}, {"message", std::move(message)}}, 0}; }

std::string request_id(std::string_view prefix) {
    auto uuid = core::new_uuid_v4();
    // The random source failing is no reason to refuse a request; the id only needs to be unique.
    static std::atomic<std::uint64_t> fallback{0};
    return std::string(prefix) + (uuid ? *uuid : fmt::format("00000000-0000-4000-8000-{:012x}", ++fallback));
}

std::string write_control_request(const std::string& id, const std::string& subtype, const ControlFields& fields) {
    nlohmann::json request = {{"subtype", subtype}};
    for (const auto& [key, value] : fields) request[key] = value;
    nlohmann::json line = {{"type", "control_request"}, {"request_id", id}, {"request", std::move(request)}};
    return core::dump_json(line) + "\n";
}

std::string user_message_line(const nlohmann::json& blocks) {
    nlohmann::json line = {{"type", "user"}, {"message", {{"role", "user"}, {"content", blocks}}}};
    return core::dump_json(line) + "\n";
}

std::optional<std::string> image_media_type(std::string_view b) {
    if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
    if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (b.starts_with("GIF8")) return "image/gif";
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
    return std::nullopt;
}

namespace {

Fallible<nlohmann::json> image_block(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(core::say("headless.picture_unread", "读不到图片 {path}：{reason}", {path, ec.message()}));
    if (size > limits::kMaxImageBytes)
        return std::unexpected(core::say("headless.picture_too_large", "图片 {path} 有 {size} MB，超过单图上限 5 MB",
                                         {path, fmt::format("{:.1f}", static_cast<double>(size) / 1'048'576.0)}));
    auto bytes = core::read_file(path, limits::kMaxImageBytes);
    if (!bytes) return std::unexpected(core::say("headless.picture_unread", "读不到图片 {path}：{reason}", {path, bytes.error().message()}));
    auto media = image_media_type(*bytes);
    if (!media) return std::unexpected(core::say("headless.picture_kind", "{path} 不是 Claude 认的图片格式（只支持 png / jpeg / gif / webp）", {path}));
    std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    return nlohmann::json{{"type", "image"},
                          {"source", {{"type", "base64"}, {"media_type", *media}, {"data", core::base64::encode(raw)}}}};
}

}  // namespace

Fallible<nlohmann::json> encode_content_parts(const std::vector<UserContentPart>& parts) {
    auto blocks = nlohmann::json::array();
    for (const auto& part : parts) {
        if (part.kind == UserContentPart::Kind::Text) {
            if (!part.text.empty()) blocks.push_back({{"type", "text"}, {"text", part.text}});
            continue;
        }
        blocks.push_back(TRY(image_block(part.path)));
    }
    if (blocks.empty()) return std::unexpected(core::say("headless.message_empty", "消息内容不能为空"));
    return blocks;
}

std::optional<std::string> permission_mode_arg(std::string_view text) {
    auto t = core::trim(text);
    if (t == "bypassPermissions" || t == "default") return t;
    return std::nullopt;
}

}  // namespace tarnlex::headless
