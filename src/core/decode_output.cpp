/*
 * Turns bytes of unknown encoding into text: valid UTF-8 first, then byte order marks, then GBK as
 * the last resort.
 */
#include "core/charset.h"
#include "core/text.h"

namespace tarnlex::core {

std::string decode_output(std::string_view bytes) {
    // Valid UTF-8 leaves here with any leading mark kept.
    if (!first_invalid_utf8(bytes)) return std::string(bytes);
    if (bytes.starts_with("\xEF\xBB\xBF")) return lossy_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFE\xFF")) return decode_charset_lossy(bytes.substr(2), "utf-16be");
    if (bytes.starts_with("\xFF\xFE")) return decode_charset_lossy(bytes.substr(2), "utf-16le");
    return gbk_lossy(bytes);
}

}  // namespace tarnlex::core
