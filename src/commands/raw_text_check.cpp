#include "commands/raw_text_check.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "core/json_utils.h"
#include "core/text.h"

namespace tarnlex::commands {

Fallible<void> check_json_object_text(std::string_view text, std::string_view file) {
    if (core::trim(text).empty()) return {};
    try {
        if (!core::parse_json_or_throw(text).is_object())
            return std::unexpected(fmt::format("{} 未保存：内容必须是 JSON 对象", file));
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("{} 未保存：{}", file, core::parse_error_without_text(e)));
    }
    return {};
}

Fallible<void> check_toml_text(std::string_view text, std::string_view file) {
    if (core::trim(text).empty()) return {};
    try {
        [[maybe_unused]] const auto doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        // The parser's description may quote the text: the place alone is told.
        return std::unexpected(fmt::format("{} 未保存：第 {} 行第 {} 列 TOML 语法错误", file, at.line, at.column));
    }
    return {};
}

}  // namespace tarnlex::commands
