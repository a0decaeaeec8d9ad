/*
 * Edits config.toml line by line, without a TOML parser. strip_managed_block takes out the block
 * and foreign endpoint and model tables; render_profile_block runs it first and then appends a new
 * block, so applying a profile twice leaves one block. validate_endpoint is the check to make
 * before rendering, which itself accepts whatever it is given.
 */
#include "tool_config/grok/config_text.h"

#include <fmt/format.h>

#include "core/say.h"
#include "core/text.h"
#include "http/probe_text.h"
#include "tool_config/config_lines.h"
#include "tool_config/profiles.h"

namespace tarnlex::tool_config::grok {
namespace {

std::string_view grok_trim_start(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

// The dot matters: model.x is dropped, while a table named models stays.
bool is_grok_managed_table(std::string_view name) {
    return name == "endpoints" || name == "model" || name.starts_with("model.");
}

}  // namespace

std::string managed_block_open() { return tool_config::managed_block_open("Grok"); }

std::string strip_managed_block(std::string_view text) {
    const auto open = managed_block_open();
    std::string out;
    bool in_block = false;
    bool skipping = false;
    for (auto line : split_lines(text)) {
        const auto lead = grok_trim_start(line);
        // Only the start of the line is compared, after leading blanks, so an indented marker is
        // still found.
        if (lead.starts_with(open)) {
            in_block = true;
            continue;
        }
        if (in_block) {
            if (lead.starts_with(kManagedBlockClose)) in_block = false;
            continue;
        }
        const auto t = core::trim(line);
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            // An array-of-tables header is kept and ends a skip.
            if (t.starts_with("[[")) {
                skipping = false;
            } else if (is_grok_managed_table(core::trim(std::string_view(t).substr(1, t.size() - 2)))) {
                // The skip lasts until the next header: of the lines "[model.x]", "k = 1", "[ui]",
                // "a = 2" only the last two remain.
                skipping = true;
                continue;
            } else {
                skipping = false;
            }
        } else if (skipping) {
            continue;
        }
        out += line;
        out += '\n';
    }
    while (out.ends_with("\n\n")) out.pop_back();
    return out;
}

std::string render_profile_block(std::string_view text, std::string_view base_url, std::string_view key,
                                 const std::vector<std::string>& models) {
    auto out = strip_managed_block(text);
    if (!out.empty()) out += out.ends_with('\n') ? "\n" : "\n\n";
    out += managed_block_open() + "\n";
    out += "# 切换 Grok 档案时自动重写；改用官方账号会整段移除。\n";
    out += "# 手动修改会在下次切换档案时被覆盖——请在「设置 → Grok → API 配置」里改。\n";
    out += "\n[endpoints]\n";
    out += fmt::format("models_base_url = \"{}\"\n", toml_escape(base_url));
    // The name is quoted because a dot separates TOML keys: a bare grok-4.5 would become a table 5
    // inside grok-4.
    for (const auto& model : models)
        out += fmt::format("\n[model.\"{}\"]\napi_key = \"{}\"\n", toml_escape(model), toml_escape(key));
    out += kManagedBlockClose;
    out += '\n';
    return out;
}

Fallible<std::string> validate_endpoint(std::string_view base_url, std::string_view key) {
    auto base = http::normalize_base(base_url);
    if (base.empty()) return std::unexpected(core::say("tool_config.endpoint_empty", "端点地址不能为空"));
    if (core::is_blank(key)) return std::unexpected(core::say("tool_config.key_empty", "API 密钥不能为空"));
    return base;
}

}  // namespace tarnlex::tool_config::grok
