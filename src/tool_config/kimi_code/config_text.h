#pragma once
// Kimi Code's config.toml as lines of text: only lines we recognise change, so everything the
// user or kimi itself wrote survives. Pure functions; the file operations are config_file.h.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "tool_config/config_lines.h"

namespace tarnlex::tool_config::kimi_code {

inline constexpr std::string_view kManagedProvider = "tarnlex-kimi";
inline constexpr std::string_view kDefaultModel = "kimi-for-coding";
std::string managed_block_open();

// The top-level default_model (quotes stripped, escapes kept), or none.
std::optional<std::string> parse_default_model(std::string_view text);
// The aliases of [models."<alias>"] tables in file order, each once; ".overrides" sub-tables skipped.
std::vector<std::string> collect_model_sections(std::string_view text);
// The value of the first line starting with key and holding "=", quotes stripped; "" when none.
std::string toml_text_value(std::string_view text, std::string_view key);
// Replaces the top-level default_model by alias (none: removes it), keeping every other line.
std::string set_default_model_text(std::string_view text, const std::optional<std::string>& alias);
bool is_table_header(std::string_view line);
// The duplicate-header refusal, or nothing ("[[...]]" arrays of tables may repeat).
Fallible<void> check_duplicate_tables(std::string_view text);

// The text without our block, and the default the user had before it, if one was remembered.
std::pair<std::string, std::optional<std::string>> strip_managed_block(std::string_view text);
std::string strip_and_restore_default(std::string_view text);
// The text with a fresh block for this key profile, default_model pointing at its alias.
std::string render_profile_block(std::string_view text, std::string_view base_url, std::string_view key,
                                 std::string_view model);
// When no default is set: the text with one chosen from the model tables, and that alias.
std::optional<std::pair<std::string, std::string>> fix_default_model_text(std::string_view text);

// The text of the block itself (after the opening fence, up to the closing one), or none.
std::optional<std::string> managed_block_body(std::string_view text);

}  // namespace tarnlex::tool_config::kimi_code
