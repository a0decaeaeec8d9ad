#include "core/charset.h"

#include <cerrno>
#include <iconv.h>
#include <optional>

#include "core/text.h"

namespace tarnlex::core {
namespace {

constexpr std::string_view kCharsetReplacement = "\xEF\xBF\xBD";

// Decodes with iconv; a byte that starts no valid sequence becomes U+FFFD and decoding resumes
// at the next byte, as the WHATWG decoders do for a lead byte with an unusable trail. None when
// iconv does not know the set.
std::optional<std::string> iconv_lossy(std::string_view bytes, const char* from) {
    iconv_t cd = ::iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() * 3 / 2 + 16);
    char buf[4096];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* o = buf;
        std::size_t o_left = sizeof buf;
        std::size_t rc = ::iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buf, static_cast<std::size_t>(o - buf));
        if (rc != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        out.append(kCharsetReplacement);
        if (errno == EINVAL) break;  // a sequence cut off by the end of the input
        ++in;
        --in_left;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    ::iconv_close(cd);
    return out;
}

}  // namespace

std::string gbk_lossy(std::string_view bytes) {
    std::string out;
    std::size_t start = 0;
    auto chunk = [](std::string_view part) { return iconv_lossy(part, "GB18030").value_or(lossy_utf8(part)); };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x81 && c <= 0xFE) {  // a lead byte: the next byte is its trail, even a 0x80
            ++i;
            continue;
        }
        if (c != 0x80) continue;
        out += chunk(bytes.substr(start, i - start));
        out += "\xE2\x82\xAC";
        start = i + 1;
    }
    out += chunk(bytes.substr(start));
    return out;
}

std::string decode_charset_lossy(std::string_view bytes, std::string_view charset) {
    std::string label = ascii_lower(trim(charset));
    if (label.size() >= 2 && (label.front() == '"' || label.front() == '\'') && label.back() == label.front())
        label = label.substr(1, label.size() - 2);
    if (label.empty() || label == "utf-8" || label == "utf8") return lossy_utf8(bytes);
    if (label == "gbk" || label == "gb2312" || label == "gb18030" || label == "x-gbk") return gbk_lossy(bytes);
    if (label == "utf-16le" || label == "utf-16be") {
        if (auto out = iconv_lossy(bytes, label == "utf-16le" ? "UTF-16LE" : "UTF-16BE")) return *out;
    }
    // Labels iconv knows by name (latin1, shift_jis, big5, windows-1252 ...).
    for (char& c : label)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (auto out = iconv_lossy(bytes, label.c_str())) return *out;
    return lossy_utf8(bytes);
}

}  // namespace tarnlex::core
