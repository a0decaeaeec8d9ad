#pragma once
// Bytes in a named character set turned into UTF-8: the one decoder for command output and web
// pages. Undecodable sequences become U+FFFD, so the result is always valid UTF-8.
#include <string>
#include <string_view>

namespace tarnlex::core {

// Bytes of `charset` (a label such as "utf-8", "gbk", "iso-8859-1", ASCII case ignored) as UTF-8.
// GBK and GB2312 are read as the web reads them (the GB18030 decoder); an unknown label is
// taken as UTF-8.
std::string decode_charset_lossy(std::string_view bytes, std::string_view charset);

// GBK as the web reads it, including its one-byte 0x80 = U+20AC, which glibc's table lacks.
std::string gbk_lossy(std::string_view bytes);

}  // namespace tarnlex::core
