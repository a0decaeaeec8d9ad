#include "core/text.h"

#include <cerrno>
#include <iconv.h>

namespace tarnlex::core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes with iconv; a byte that starts no valid sequence becomes U+FFFD and decoding resumes
// at the next byte, as the WHATWG decoders do for a lead byte with an unusable trail.
std::string iconv_lossy(std::string_view bytes, const char* from) {
    iconv_t cd = ::iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return lossy_utf8(bytes);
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
        if (c >= 0x81 && c <= 0xFE) {  // a lead byte: the next byte is its trail, even a 0x80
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

std::string decode_output(std::string_view bytes) {
    if (!first_invalid_utf8(bytes)) return std::string(bytes);
    if (bytes.starts_with("\xEF\xBB\xBF")) return lossy_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFE\xFF")) return iconv_lossy(bytes.substr(2), "UTF-16BE");
    if (bytes.starts_with("\xFF\xFE")) return iconv_lossy(bytes.substr(2), "UTF-16LE");
    return gbk_lossy(bytes);
}

}  // namespace tarnlex::core
