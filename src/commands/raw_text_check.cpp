/*
 * Runs a real parser over the text and throws the parsed document away, turning the parser's
 * exceptions into returned errors. Passing means the syntax holds, not that the tool knows the
 * settings in it.
 */
#include "commands/raw_text_check.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"

namespace tarnlex::commands {

Fallible<void> check_json_object_text(std::string_view text, std::string_view file) {
    // Empty text is not valid JSON, so blank text has to be let through before the parser sees it.
    if (core::trim(text).empty()) return {};
    try {
        // [] and 42 parse but are refused here; {} passes.
        if (!core::parse_json_or_throw(text).is_object())
            return std::unexpected(core::say("tool_config.raw_not_object", "{file} 未保存：内容必须是 JSON 对象", {file}));
    } catch (const std::exception& e) {
        return std::unexpected(core::say("tool_config.raw_unparsed", "{file} 未保存：{reason}", {file, core::parse_error_without_text(e)}));
    }
    return {};
}

Fallible<void> check_toml_text(std::string_view text, std::string_view file) {
    if (core::trim(text).empty()) return {};
    try {
        // Nothing reads doc: the parse is run for the exception it throws on bad syntax.
        [[maybe_unused]] const auto doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        // The parser's description may quote the text: the place alone is told.
        return std::unexpected(core::say("tool_config.raw_bad_toml", "{file} 未保存：第 {line} 行第 {column} 列 TOML 语法错误", {file, std::to_string(at.line), std::to_string(at.column)}));
    }
    return {};
}

}  // namespace tarnlex::commands
