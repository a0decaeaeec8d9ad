/*
 * Answers page requests from two sources: the embedded front-end, through a chain of fallback
 * names, and local files, through a scope test supplied by the caller. Both decode the request
 * path with percent_decode and pick the content type with content_type, which trusts leading bytes
 * before the file name. Failures are reported as a status in Served, not as exceptions of their
 * own.
 */
#include "shell/app_protocol.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace tarnlex::shell {
namespace {

constexpr std::string_view kAppProtocolLogTarget = "tarnlex_lib::app_protocol";

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ends_with(std::string_view s, std::string_view tail) {
    // The length test comes first because the subtraction would wrap around for a shorter s.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string extension_of(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    // Only the last name is searched, so the dot in "v1.2/readme" is not taken for an extension.
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(name.substr(dot + 1));
    for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext;
}

bool starts(std::string_view bytes, std::string_view magic, std::size_t at = 0) {
    // The length test also keeps substr from throwing when `at` lies past the end.
    return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
}

// The leading-byte signatures of the formats a front-end ships.
std::string sniff(std::string_view b) {
    using namespace std::string_view_literals;
    if (starts(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
    if (starts(b, "GIF87a"sv) || starts(b, "GIF89a"sv)) return "image/gif";
    // RIFF is a container shared by several formats; the form name at byte 8 tells them apart.
    if (starts(b, "RIFF"sv) && starts(b, "WEBP"sv, 8)) return "image/webp";
    if (starts(b, "RIFF"sv) && starts(b, "WAVE"sv, 8)) return "audio/wav";
    // Two letters are weak evidence, so the 14 bytes of a bitmap file header must be there too.
    if (starts(b, "BM"sv) && b.size() >= 14) return "image/bmp";
    // The sv suffix keeps the zero bytes; as a plain C string this signature would end at once and
    // match any content.
    if (starts(b, "\x00\x00\x01\x00"sv)) return "image/x-icon";
    if (starts(b, "wOFF"sv)) return "font/woff";
    if (starts(b, "wOF2"sv)) return "font/woff2";
    if (starts(b, "\x00\x01\x00\x00"sv)) return "font/ttf";
    if (starts(b, "OTTO"sv)) return "font/otf";
    if (starts(b, "%PDF-"sv)) return "application/pdf";
    if (starts(b, "PK\x03\x04"sv)) return "application/zip";
    if (starts(b, "\x1f\x8b"sv)) return "application/gzip";
    // The literal is split because "\x00a" would read the "a" as another hex digit.
    if (starts(b, "\x00" "asm"sv)) return "application/wasm";
    if (starts(b, "ID3"sv)) return "audio/mpeg";
    if (starts(b, "OggS"sv)) return "audio/ogg";
    if (starts(b, "fLaC"sv)) return "audio/flac";
    // An MP4 file starts with a four-byte box size, so its type name is at byte 4.
    if (starts(b, "ftyp"sv, 4)) return "video/mp4";
    if (starts(b, "\x1a\x45\xdf\xa3"sv)) return "video/webm";
    return {};
}

std::string by_extension(std::string_view path) {
    static const std::array<std::pair<std::string_view, std::string_view>, 17> kTable{{
        {"css", "text/css"}, {"less", "text/css"}, {"sass", "text/css"}, {"styl", "text/css"},
        {"csv", "text/csv"}, {"html", "text/html"}, {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"json", "application/json"},
        {"jsonld", "application/ld+json"}, {"mp4", "video/mp4"}, {"bin", "application/octet-stream"},
        {"", "application/octet-stream"}, {"rtf", "application/rtf"}, {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    }};
    // A name without a dot gives "" and finds the octet-stream entry; an extension missing from
    // the table, such as "xyz", ends as text/html.
    std::string ext = extension_of(path);
    for (auto& [e, type] : kTable)
        if (e == ext) return std::string(type);
    return "text/html";
}

}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // "%41" becomes 4 * 16 + 1 = 65, "A". A "%" without two hex digits after it is copied
        // unchanged.
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    // Repair waits until all bytes are decoded, since a character such as "%C3%A9" is valid only
    // once its bytes stand together.
    return core::lossy_utf8(out);
}

std::string request_path(std::string_view uri_path) {
    auto q = uri_path.find('?');
    // The query is cut before decoding, so "/a%3Fb?x=1" keeps its encoded question mark and gives
    // "a?b".
    const std::string_view p = core::trim_trailing_slashes(uri_path.substr(0, q));
    std::string decoded = percent_decode(p);
    if (decoded.empty()) return "index.html";
    if (decoded.front() == '/') decoded.erase(0, 1);
    return decoded;
}

std::string asset_key(std::string_view path) {
    std::string key = "/";
    std::size_t start = 0;
    // "a//./b\c" gives "/a/b/c". The <= lets a path ending in a separator run one last round with
    // an empty name, which is skipped.
    while (start <= path.size()) {
        auto end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        auto name = path.substr(start, end - start);
        if (!name.empty() && name != ".") {
            key += name;
            key += '/';
        }
        start = end + 1;
    }
    if (key.size() > 1) key.pop_back();
    return key;
}

std::string content_type(std::string_view path, std::string_view bytes) {
    if (!ends_with(path, ".svg")) {
        // A PNG named "logo.jpg" is thus served as image/png; the name decides only when no
        // signature fits.
        std::string sniffed = sniff(bytes);
        if (!sniffed.empty() && sniffed != "text/plain") return sniffed;
    }
    return by_extension(path);
}

Served serve(const shell::EmbeddedAssets& assets, std::string_view uri_path) {
    std::string path = request_path(uri_path);
    // For "about" the names are "about", "about.html", "about/index.html" and "index.html", so an
    // unknown path gets the index page with status 200.
    const std::array<std::string, 4> tries{path, path + ".html", path + "/index.html", "index.html"};
    for (std::size_t i = 0; i < tries.size(); ++i) {
        std::string key = asset_key(tries[i]);
        if (auto body = assets.get(key)) {
            Served s;
            s.key = key;
            // The type follows the name that hit, not the one requested: "/settings" answered by
            // index.html is text/html. It must be computed before the body is moved away.
            s.content_type = content_type(tries[i], *body);
            s.body = std::move(*body);
            return s;
        }
        if (i + 1 < tries.size())
            core::log::debug(kAppProtocolLogTarget, "asset {} not found; fallback to {}", tries[i], tries[i + 1]);
    }
    return {500, {}, "text/plain", "index.html missing"};
}

Served serve_local_file(const std::function<bool(const std::string&)>& in_scope, std::string_view uri_path) {
    std::string path = percent_decode(uri_path.substr(0, uri_path.find('?')));
    std::error_code ec;
    // Resolves links and ".." to the real file. With ec a missing file does not throw but falls
    // into the 403 below, the same answer as for a path out of scope.
    std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (!in_scope(path) || ec || !in_scope(real.string())) {
        core::log::warn(kAppProtocolLogTarget, "asset protocol not configured to allow the path: {}", path);
        return {403, {}, "text/plain", {}};
    }
    // Reads the resolved path, the one that passed the second scope test, up to the given size
    // limit.
    auto body = core::read_file(real, core::limits::kTranscriptReadMaxBytes);
    if (!body) return {500, {}, "text/plain", {}};
    Served s;
    s.key = real.string();
    s.body = std::move(*body);
    s.content_type = content_type(s.key, s.body);
    return s;
}

}  // namespace tarnlex::shell
