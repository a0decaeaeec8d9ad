/*
 * Tries strict UTF-8 first, then a byte-order mark, then GBK, whose lossy decoding takes whatever
 * is left.
 */
#include "git/decode.h"

#include "core/charset.h"
#include "core/text.h"

namespace tarnlex::git {

std::string decode_output(std::string_view bytes) {
    if (!core::first_invalid_utf8(bytes)) return std::string(bytes);
    // Only invalid UTF-8 gets here, so valid text keeps its mark.
    if (bytes.starts_with("\xEF\xBB\xBF")) return core::lossy_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFE\xFF")) return core::decode_charset_lossy(bytes.substr(2), "utf-16be");
    if (bytes.starts_with("\xFF\xFE")) return core::decode_charset_lossy(bytes.substr(2), "utf-16le");
    return core::gbk_lossy(bytes);
}

}  // namespace tarnlex::git
