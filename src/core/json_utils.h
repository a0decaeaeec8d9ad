#pragma once
// Reading JSON text, atomic writes of JSON documents and the trailing-garbage repair of other
// tools' files.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/files.h"

namespace tarnlex::core {

// JSON text to a document. The library's parser is its heaviest template and json::parse stamps
// it out in every file that calls it, so all parsing goes through these, compiled once.
// Bad input gives a discarded value (`is_discarded()`), as json::parse(text, nullptr, false) does.
// A document nested deeper than limits::kJsonMaxDepth is bad input.
nlohmann::json parse_json(std::string_view text);
// The same result as parse_json, reading an object with the strict scan of json_scan.h, which
// copies each string whole instead of a character at a time: several times faster on lines that
// carry long texts (a tool result of megabytes). What the scan leaves goes to parse_json.
nlohmann::json parse_json_scanned(std::string_view text);
// Bad input throws the library's exception (parse_error, or out_of_range for a number too large),
// as json::parse(text) does.
nlohmann::json parse_json_or_throw(std::string_view text);
// The same keeping the document's key order.
nlohmann::ordered_json parse_ordered_json(std::string_view text);
nlohmann::ordered_json parse_ordered_json_or_throw(std::string_view text);

// A parse failure of a document that may hold secrets, told by position and kind only: the
// library's own message quotes the text it last read ("last read: '<token>'"), and a number too
// large is quoted whole. Parse errors give "第 <byte> 字节处 JSON 语法错误（<kind>）", other
// errors "JSON 错误（代码 <id>）".
std::string parse_error_without_text(const std::exception& error);

// Document to text. The library's serialiser is as heavy a template as its parser and
// json::dump stamps it out in every file that calls it, so all serialising goes through these,
// compiled once. Streaming a document (operator<<) stamps it out too: stream dump_json's text.
enum class JsonText {
    utf8,           // strings as they are; invalid UTF-8 throws the library's type_error
    ascii,          // everything past ASCII as \u escapes; invalid UTF-8 throws
    utf8_replaced,  // invalid UTF-8 becomes U+FFFD
};
// indent -1 is the compact form; 0 or more puts each member on its own line.
std::string dump_json(const nlohmann::json& value, int indent = -1, JsonText text = JsonText::utf8);
std::string dump_json(const nlohmann::ordered_json& value, int indent = -1,
                      JsonText text = JsonText::utf8);

// Appends text as a JSON string literal, escaped exactly as dump_json escapes it (so text
// written by hand matches what it writes). The text must be valid UTF-8.
void append_json_string(std::string& out, std::string_view text);
// The two-character escape JSON writers use for c (\" \\ \b \f \n \r \t), empty when it has none:
// another control character takes a \u escape, any other byte stands for itself.
std::string_view json_short_escape(char c);

// A key given twice within one object, and the top-level key it sits under (the key itself when
// the object is the document).
struct RepeatedKey {
    std::string key;
    std::string top_key;
};
// As parse_json_or_throw, also naming the first repeated key: the parser keeps the last value of
// such a key, so callers that must not guess refuse the document.
nlohmann::json parse_json_or_throw(std::string_view text, std::optional<RepeatedKey>& repeated);

// Writes value through a unique temporary file and rename(2). A new file gets sorted keys, a
// two-space indent and no trailing newline; over an existing one the text is patched
// (json_patch.h), so what did not change keeps its form. The content before our first write stays
// in <name>.bak (always 0600), which later writes leave alone.
Fallible<void> write_json_atomic(const std::filesystem::path& path, const nlohmann::json& value,
                                 NewFileMode mode = NewFileMode::Default);
// The same keeping the document's own key order: other tools' files read with
// parse_ordered_json are written back in the order their owners wrote them.
Fallible<void> write_json_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                                 NewFileMode mode = NewFileMode::Default);
// The same for a text kept byte for byte (another tool's document we never re-serialise).
Fallible<void> write_text_atomic(const std::filesystem::path& path, std::string_view text,
                                 NewFileMode mode = NewFileMode::Default);

enum class RepairOutcome { Healthy = 0, Missing = 1, Repaired = 2, Failed = 3 };
RepairOutcome repair_trailing_garbage(const std::filesystem::path& path);

}  // namespace tarnlex::core
