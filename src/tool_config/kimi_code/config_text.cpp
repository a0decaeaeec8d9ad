/*
 * Edits config.toml as text, line by line and without a TOML parser: readers pick out
 * default_model, model aliases and single values, and writers build new text from the lines they
 * keep. render_profile_block takes the old managed block out, appends a new one and points
 * default_model at it; strip_and_restore_default undoes that. Both end in set_default_model_text,
 * which puts the default above the first table header. Nothing is stored between calls: the user's
 * earlier default travels in a comment line inside the block.
 */
#include "tool_config/kimi_code/config_text.h"

#include <fmt/format.h>

#include "core/text.h"
#include "tool_config/profiles.h"

namespace tarnlex::tool_config::kimi_code {
namespace {

// The result points into s, so the text behind s must outlive it. Blank input gives an empty view.
std::string_view trim_view(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string_view trim_start(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

// Strips each end on its own and repeatedly, so quotes need not be paired: "k3" and k3" both give
// k3.
std::string_view strip_char(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

std::string join(const std::vector<std::string_view>& lines, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += sep;
        out += lines[i];
    }
    return out;
}

}  // namespace

std::string managed_block_open() { return tool_config::managed_block_open("Kimi"); }

bool is_table_header(std::string_view line) {
    const auto t = trim_view(line);
    return t.starts_with('[') && t.ends_with(']');
}

std::optional<std::string> parse_default_model(std::string_view text) {
    for (auto line : split_lines(text)) {
        const auto t = trim_view(line);
        // In TOML a key below a table header belongs to that table, so the search for a top-level
        // key ends at the first one.
        if (t.starts_with('[')) return std::nullopt;
        if (!t.starts_with("default_model")) continue;
        // 13 is the length of default_model. Asking for = right after it, spaces aside, keeps a
        // longer key such as default_model_x from matching.
        auto rest = trim_start(t.substr(13));
        if (!rest.starts_with('=')) continue;
        auto value = strip_char(strip_char(trim_view(rest.substr(1)), '"'), '\'');
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

std::vector<std::string> collect_model_sections(std::string_view text) {
    constexpr std::string_view prefix = "[models.\"";
    std::vector<std::string> aliases;
    for (auto line : split_lines(text)) {
        const auto t = trim_view(line);
        if (!t.starts_with(prefix) || !t.ends_with(']') || t.size() < prefix.size() + 1) continue;
        // For [models."kimi-code/k3"] the cut leaves kimi-code/k3" and stripping the quote gives
        // kimi-code/k3.
        auto alias = strip_char(trim_view(t.substr(prefix.size(), t.size() - prefix.size() - 1)), '"');
        if (alias.empty()) continue;
        // [models."a".overrides] arrives here as a".overrides. The quote before the dot tells such
        // a sub-table from an alias that merely has a dot in it.
        if (alias.find("\".") != std::string_view::npos && alias.ends_with("overrides")) continue;
        if (std::find(aliases.begin(), aliases.end(), alias) == aliases.end()) aliases.emplace_back(alias);
    }
    return aliases;
}

// Table headers play no part here: the first match wins whichever table it is in, so pass just the
// part of the text that is meant. The value starts after the first =, so a later = stays in it.
std::string toml_text_value(std::string_view text, std::string_view key) {
    for (auto line : split_lines(text)) {
        const auto t = trim_view(line);
        const auto eq = t.find('=');
        if (!t.starts_with(key) || eq == std::string_view::npos) continue;
        return std::string(strip_char(trim_view(t.substr(eq + 1)), '"'));
    }
    return {};
}

// Splits the text at the first table header, filters the part above and copies the rest line by
// line. With alias b, the lines default_model = "a", theme = "x", [t] become default_model = "b",
// theme = "x", an empty line, [t].
std::string set_default_model_text(std::string_view text, const std::optional<std::string>& alias) {
    const auto lines = split_lines(text);
    // Without a header this reaches lines.size(), and the whole text counts as top level.
    std::size_t first_header = 0;
    while (first_header < lines.size() && !is_table_header(lines[first_header])) ++first_header;
    std::vector<std::string_view> top;
    for (std::size_t i = 0; i < first_header; ++i) {
        const auto t = trim_view(lines[i]);
        if (t.starts_with("default_model") && t.find('=') != std::string_view::npos) continue;
        top.push_back(lines[i]);
    }
    std::string out;
    if (alias) out += fmt::format("default_model = \"{}\"\n", toml_escape(*alias));
    auto joined = join(top, "\n");
    // Empty lines around the top part are dropped and one is put back before the first header, so
    // repeated edits do not pile up blank lines.
    const auto b = joined.find_first_not_of('\n');
    joined = b == std::string::npos ? std::string() : joined.substr(b, joined.find_last_not_of('\n') - b + 1);
    if (!joined.empty()) out += joined + "\n";
    if (first_header < lines.size()) {
        if (!out.empty()) out += "\n";
        out += join({lines.begin() + static_cast<std::ptrdiff_t>(first_header), lines.end()}, "\n");
        out += "\n";
    }
    return out;
}

Fallible<void> check_duplicate_tables(std::string_view text) {
    std::vector<std::string_view> seen, repeated;
    for (auto line : split_lines(text)) {
        const auto t = trim_view(line);
        if (!t.starts_with('[') || t.starts_with("[[") || !t.ends_with(']')) continue;
        // The first sighting goes to seen and a later one to repeated, unless it is there already:
        // [a] three times is named once in the message.
        if (std::find(seen.begin(), seen.end(), t) == seen.end()) {
            seen.push_back(t);
        } else if (std::find(repeated.begin(), repeated.end(), t) == repeated.end()) {
            repeated.push_back(t);
        }
    }
    if (repeated.empty()) return {};
    return std::unexpected(fmt::format(
        "生成的 config.toml 含重复表头 {}，已中止写入以免破坏配置（原文件未改动）。这通常意味着模型别名与 Kimi CLI "
        "自己写的定义撞名，请换一个模型或反馈此问题。",
        join(repeated, "、")));
}

// Walks the lines with one flag, inside. Outside the block lines are copied; inside they are
// dropped, except that the remembered default is read out and a foreign table header switches
// copying back on. Without an opening fence the lines all survive, apart from the blank-line
// tidying at the end.
std::pair<std::string, std::optional<std::string>> strip_managed_block(std::string_view text) {
    const auto open = managed_block_open();
    constexpr std::string_view prev_prefix = "# tarnlex_prev_default_model = ";
    std::string out;
    std::optional<std::string> previous;
    bool inside = false;
    for (auto line : split_lines(text)) {
        const auto l = trim_start(line);
        if (!inside) {
            if (l.starts_with(open)) {
                inside = true;
                continue;
            }
            out += line;
            out += '\n';
            continue;
        }
        if (l.starts_with(prev_prefix)) {
            auto value = strip_char(trim_view(l.substr(prev_prefix.size())), '"');
            if (!value.empty()) previous = std::string(value);
            continue;
        }
        if (l.starts_with(kManagedBlockClose)) {
            inside = false;
            continue;
        }
        // Keys and blank lines inside the block go with it; from here on just table headers are
        // looked at.
        if (!is_table_header(line)) continue;
        // These headers, and those naming the managed provider, count as part of the block, so the
        // lines below them are dropped as well.
        if (l.starts_with("[models.\"tarnlex/") || l.starts_with("[models.\"kimi-code/")) continue;
        if (line.find(kManagedProvider) != std::string_view::npos) continue;
        // A foreign table ends a block whose closing fence was deleted by hand.
        out += line;
        out += '\n';
        inside = false;
    }
    // Removing a block can leave blank lines from both sides touching. Searching again from the
    // start after each replacement shrinks a run of any length to one empty line.
    for (auto at = out.find("\n\n\n"); at != std::string::npos; at = out.find("\n\n\n")) out.replace(at, 3, "\n\n");
    // The result has no trailing newline, which render_profile_block relies on when it adds its
    // own separator.
    const auto end = out.find_last_not_of(" \t\r\n\f\v");
    out.erase(end == std::string::npos ? 0 : end + 1);
    return {std::move(out), std::move(previous)};
}

// With nothing remembered, previous is empty and set_default_model_text removes the top-level
// default_model.
std::string strip_and_restore_default(std::string_view text) {
    auto [stripped, previous] = strip_managed_block(text);
    return set_default_model_text(stripped, previous);
}

std::string render_profile_block(std::string_view text, std::string_view base_url, std::string_view key,
                                 std::string_view model) {
    auto [stripped, previous] = strip_managed_block(text);
    // A default remembered in the old block wins over the one now in the file, which by then
    // points at the managed alias. This is how the user's own choice survives several profile
    // switches in a row.
    if (!previous) previous = parse_default_model(stripped);
    std::string full_model(trim_view(model));
    if (full_model.empty()) full_model = kDefaultModel;
    // The part after the last slash names the model: kimi-code/k3 gives k3 and a size of 1048576,
    // while kimi-for-coding has no slash, stays whole and gets 262144.
    const auto slash = full_model.rfind('/');
    const std::string short_model = slash == std::string::npos ? full_model : full_model.substr(slash + 1);
    const int size = short_model == "k3" ? 1048576 : 262144;

    std::vector<std::string> block{managed_block_open()};
    if (previous) block.push_back(fmt::format("# tarnlex_prev_default_model = \"{}\"", toml_escape(*previous)));
    block.push_back(fmt::format("[providers.\"{}\"]", kManagedProvider));
    block.push_back("type = \"kimi\"");
    // A blank base_url leaves the line out instead of writing an empty value.
    if (const auto base = trim_view(base_url); !base.empty())
        block.push_back(fmt::format("base_url = \"{}\"", toml_escape(base)));
    block.push_back(fmt::format("api_key = \"{}\"", toml_escape(trim_view(key))));
    block.push_back("");
    block.push_back(fmt::format("[models.\"tarnlex/{}\"]", toml_escape(short_model)));
    block.push_back(fmt::format("provider = \"{}\"", kManagedProvider));
    block.push_back(fmt::format("model = \"{}\"", toml_escape(short_model)));
    block.push_back(fmt::format("max_context_size = {}", size));
    block.push_back(std::string(kManagedBlockClose));

    std::string joined = stripped;
    // The block goes at the end because it opens tables: top-level keys placed after it would
    // become keys of its last table.
    if (!joined.empty()) joined += "\n\n";
    for (std::size_t i = 0; i < block.size(); ++i) {
        if (i) joined += '\n';
        joined += block[i];
    }
    // The new default lands above the opening fence, outside the block, so strip_managed_block
    // alone does not remove it.
    return set_default_model_text(joined, "tarnlex/" + short_model);
}

// Prefers the exact alias kimi-code/k3, then the first one under kimi-code/, then the first of
// all. From x/a, kimi-code/b and kimi-code/c it picks kimi-code/b.
std::optional<std::pair<std::string, std::string>> fix_default_model_text(std::string_view text) {
    if (parse_default_model(text)) return std::nullopt;
    const auto aliases = collect_model_sections(text);
    if (aliases.empty()) return std::nullopt;
    std::string chosen = aliases.front();
    if (std::find(aliases.begin(), aliases.end(), "kimi-code/k3") != aliases.end()) {
        chosen = "kimi-code/k3";
    } else {
        for (const auto& a : aliases) {
            if (a.starts_with("kimi-code/")) {
                chosen = a;
                break;
            }
        }
    }
    return std::pair{set_default_model_text(text, chosen), chosen};
}

std::optional<std::string> managed_block_body(std::string_view text) {
    const auto open = managed_block_open();
    const auto at = text.find(open);
    if (at == std::string_view::npos) return std::nullopt;
    auto body = text.substr(at + open.size());
    // Without a closing fence the body runs to the end of the text.
    if (const auto close = body.find(kManagedBlockClose); close != std::string_view::npos) body = body.substr(0, close);
    return std::string(body);
}

}  // namespace tarnlex::tool_config::kimi_code
