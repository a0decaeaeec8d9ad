/*
 * Turns a picture address into a data URL. A data URL comes straight back after a check of its
 * type and length; an http or https address goes through the HTTP client, and the answer must then
 * pass on status, declared type and first bytes. Both paths look the type up in one table, which
 * decides the formats accepted.
 */
#include "files/preview_image.h"

#include <array>
#include <span>
#include <string_view>

#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "files/limits.h"
#include "http/client.h"

namespace tarnlex::files {
namespace {

struct PictureType {
    std::string_view mime;
    bool (*starts)(std::string_view bytes);
};

// For WebP the size test comes first because substr(8, 4) throws on a view shorter than 8 bytes.
constexpr std::array<PictureType, 4> kPictureTypes{{
    {"image/png", [](std::string_view b) { return b.starts_with("\x89PNG\r\n\x1a\n"); }},
    {"image/jpeg", [](std::string_view b) { return b.starts_with("\xFF\xD8\xFF"); }},
    {"image/gif", [](std::string_view b) { return b.starts_with("GIF87a") || b.starts_with("GIF89a"); }},
    {"image/webp", [](std::string_view b) { return b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP"; }},
}};

const PictureType* picture_type(std::string_view mime) {
    for (const auto& type : kPictureTypes)
        if (type.mime == mime) return &type;
    return nullptr;
}

// The media type of a Content-Type header, lower-cased, without its parameters.
std::string media_type(std::string_view header) {
    // Without a semicolon find gives npos, and min turns that into the whole header: "Image/PNG;
    // q=1" and "image/png" both give "image/png".
    return core::ascii_lower(core::trim(header.substr(0, std::min(header.find(';'), header.size()))));
}

Fallible<std::string> data_url_as_given(const std::string& url) {
    const std::string head = url.substr(0, url.find(','));
    // 5 is the length of "data:" and 7 that of ";base64": of the 21 characters in
    // "data:image/png;base64", 9 are left, "image/png".
    const auto* type = head.ends_with(";base64") ? picture_type(media_type(head.substr(5, head.size() - 5 - 7))) : nullptr;
    // Base64 writes 4 characters for 3 bytes, so 3000 bytes take 4000; the head and its comma come
    // on top.
    if (!type || url.size() > limits::kPreviewImageMaxBytes * 4 / 3 + head.size() + 1)
        return std::unexpected(core::say("files.preview_image_type", "不是可显示的图片: {type}", {head.substr(5)}));
    return url;
}

}  // namespace

Fallible<std::string> fetch_preview_image(const std::string& url, const PreviewOptions& options) {
    const std::string u = core::trim(url);
    if (u.starts_with("data:")) return data_url_as_given(u);
    if (!u.starts_with("http://") && !u.starts_with("https://"))
        return std::unexpected(core::say("files.preview_image_scheme", "图片只从 http/https 地址读取"));
    http::Request request;
    request.url = u;
    request.timeout = limits::kPreviewTimeout;
    request.follow_redirects = true;
    request.max_body_bytes = limits::kPreviewImageMaxBytes;
    request.public_addresses_only = !options.allow_private_addresses;
    request.headers = {{"Accept", "image/png,image/jpeg,image/gif,image/webp"}};
    auto response = http::send(request);
    if (!response) {
        if (response.error().kind == http::ErrorKind::TooLarge)
            return std::unexpected(core::say("files.preview_image_large", "图片过大，已跳过"));
        return std::unexpected(core::say("files.preview_image_failed", "读取图片失败: {cause}", {response.error().cause()}));
    }
    if (response->status < 200 || response->status >= 300)
        return std::unexpected(core::say("files.preview_image_failed", "读取图片失败: {cause}", {"HTTP " + std::to_string(response->status)}));
    const std::string declared = media_type(response->content_type);
    const auto* type = picture_type(declared);
    // The null test must come first, since the signature test is reached through type.
    if (!type || !type->starts(response->body))
        return std::unexpected(core::say("files.preview_image_type", "不是可显示的图片: {type}", {declared}));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(response->body.data());
    // The type is written as the table spells it, not as the server sent it.
    return "data:" + std::string(type->mime) + ";base64," + core::base64::encode(std::span(bytes, response->body.size()));
}

}  // namespace tarnlex::files
