#include "git/decode.h"

#include <cerrno>
#include <iconv.h>

namespace tarnlex::git {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else return 0;
    if (i + len > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return len;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Decodes with iconv; a byte that starts no valid sequence becomes U+FFFD and decoding resumes
// at the next byte, as the WHATWG decoders do for a lead byte with an unusable trail.
std::string iconv_lossy(std::string_view bytes, const char* from) {
    iconv_t cd = ::iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(bytes);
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
        out.append(kReplacement);
        if (errno == EINVAL) break;  // a sequence cut off by the end of the input
        ++in;
        --in_left;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    ::iconv_close(cd);
    return out;
}

// GBK as the WHATWG decoder reads it (the GB18030 decoder), including its one-byte 0x80 = U+20AC,
// which glibc's GB18030 table lacks.
std::string gbk_lossy(std::string_view bytes) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x81 && c <= 0xFE) {  // lead byte: its trail is never 0x80 alone
            ++i;
            continue;
        }
        if (c != 0x80) continue;
        out += iconv_lossy(bytes.substr(start, i - start), "GB18030");
        out += "\xE2\x82\xAC";
        start = i + 1;
    }
    out += iconv_lossy(bytes.substr(start), "GB18030");
    return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = utf8_sequence(bytes, i);
        if (n == 0) {
            out.append(kReplacement);
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string decode_output(std::string_view bytes) {
    if (valid_utf8(bytes)) return std::string(bytes);
    if (bytes.starts_with("\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFE\xFF")) return iconv_lossy(bytes.substr(2), "UTF-16BE");
    if (bytes.starts_with("\xFF\xFE")) return iconv_lossy(bytes.substr(2), "UTF-16LE");
    return gbk_lossy(bytes);
}

}  // namespace tarnlex::git
