/*
 * Makes sure the providers in Codex's config.toml declare requires_openai_auth = true, provided
 * auth.json holds a non-blank OPENAI_API_KEY. The decision is taken on the parsed document, while
 * the change is made on the raw lines so that comments and layout survive. parse_lines gives each
 * line its table and key path, edit_for turns one provider into one LineEdit, and apply_fixes
 * applies the edits and joins the text again. The result is parsed once more and must equal a
 * separately built expected document before anything is written.
 */
#include "startup/codex_auth_repair.h"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "codex_config/backups.h"
#include "codex_config/document.h"
#include "codex_config/home.h"
#include "codex_config/provider_blocks.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "startup/toml_lines.h"

namespace fs = std::filesystem;

namespace tarnlex::startup {
namespace {

constexpr std::string_view kAuthKey = "requires_openai_auth";
constexpr std::string_view kProviders = "model_providers";

struct AuthFix {
    std::string provider;
};

// One change to the lines: lines [first, last] replaced by `with` (first > last inserts before first).
struct LineEdit {
    std::size_t first;
    std::size_t last_plus_one;
    std::vector<std::string> with;
};

// A line of nothing but blanks is returned whole, because then no first non-blank position exists
// to cut at.
std::string leading_space(std::string_view line) {
    return std::string(line.substr(0, line.find_first_not_of(" \t") == std::string_view::npos ? line.size()
                                                                                              : line.find_first_not_of(" \t")));
}

// "<key part>= true", keeping a trailing comment.
std::string assignment_set_true(std::string_view line) {
    // Everything up to and including the equals sign is kept, so indentation and the way the key
    // is spelled stay: "requires_openai_auth = false # x" becomes "requires_openai_auth = true  #
    // x".
    auto eq = line.find('=');
    std::string out = std::string(line.substr(0, eq + 1)) + " true";
    if (auto comment = toml_comment_start(line, eq + 1)) out += "  " + std::string(line.substr(*comment));
    return out;
}

// A key as TOML writes it: bare when it can be, else quoted.
std::string toml_key_text(std::string_view key) {
    // An empty key has to be quoted, and so does one with a dot in it: my.host written bare would
    // be read as two nested keys. The lambda takes unsigned char because std::isalnum is undefined
    // for negative values.
    bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-';
    });
    if (bare) return std::string(key);
    std::string quoted = "\"";
    for (char c : key) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

struct ParsedLine {
    std::vector<std::string> table;                // the table the line belongs to
    std::optional<std::vector<std::string>> header;  // set on a table header line
    std::optional<std::vector<std::string>> key;     // full key path of an assignment
    std::size_t last = 0;                          // last line of the assignment's value
};

// Returns one entry per line, at the same index. Lines that continue a multi-line value get the
// table and the value's last line but neither key nor header, so an array element that looks like
// a header or an assignment is not taken for one.
std::vector<ParsedLine> parse_lines(const std::vector<std::string>& lines) {
    std::vector<ParsedLine> out(lines.size());
    std::vector<std::string> table;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out[i].table = table;
        out[i].last = i;
        if (auto header = toml_header_path(lines[i])) {
            // The path is copied into table before header is moved from on the line after next; a
            // header line counts as belonging to the table it opens.
            table = *header;
            out[i].table = table;
            out[i].header = std::move(header);
        } else if (auto key = toml_assignment_key(lines[i])) {
            std::vector<std::string> full = table;
            full.insert(full.end(), key->begin(), key->end());
            out[i].key = std::move(full);
            int depth = toml_bracket_balance(lines[i]);
            std::size_t j = i;
            while (depth > 0 && j + 1 < lines.size()) depth += toml_bracket_balance(lines[++j]);
            for (std::size_t k = i + 1; k <= j; ++k) {
                out[k].table = table;
                out[k].last = j;
            }
            out[i].last = j;
            // Together with the loop's own increment this resumes at the first line after the
            // value.
            i = j;
        }
    }
    return out;
}

// The size test must come first, since std::equal reads as many elements of path as prefix has.
bool starts_with_path(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The edit that sets requires_openai_auth = true on one provider, wherever the file defines it.
Fallible<LineEdit> edit_for(const std::vector<std::string>& lines, const std::vector<ParsedLine>& parsed,
                            const std::string& provider) {
    // The four layouts are tried in a fixed order and the first match wins. An existing assignment
    // comes first because adding a second one would define the key twice, which TOML rejects.
    const std::vector<std::string> table_path = {std::string(kProviders), provider};
    auto key_path = table_path;
    key_path.emplace_back(kAuthKey);
    // The assignment already there (a wrong value): set it.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (parsed[i].key && *parsed[i].key == key_path)
            return LineEdit{i, parsed[i].last + 1, {assignment_set_true(lines[i])}};
    // A [model_providers.<name>] table: add the key after its last assignment.
    for (std::size_t h = 0; h < lines.size(); ++h) {
        // Only the provider's own header counts. A subtable such as [model_providers.acme.extra]
        // has a longer path, and a [[...]] header opens an array element instead of the table.
        if (!parsed[h].header || *parsed[h].header != table_path || core::trim(lines[h]).starts_with("[[")) continue;
        std::size_t after = h + 1;
        std::string indent;
        for (std::size_t i = h + 1; i < lines.size() && !parsed[i].header; ++i) {
            if (parsed[i].key) {
                after = parsed[i].last + 1;
                indent = leading_space(lines[i]);
                i = parsed[i].last;
            }
        }
        return LineEdit{after, after, {indent + std::string(kAuthKey) + " = true"}};
    }
    // Dotted keys (model_providers.<name>.url = ... or <name>.url = ... under [model_providers]).
    std::optional<std::size_t> last_dotted;
    // More than two parts means a key inside the provider; exactly two is the provider itself
    // assigned as an inline table, which is handled further down.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (parsed[i].key && parsed[i].key->size() > 2 && starts_with_path(*parsed[i].key, table_path)) last_dotted = i;
    if (last_dotted) {
        const auto& line = parsed[*last_dotted];
        std::string prefix;
        // Spells out just the part of the path the current table does not supply:
        // "model_providers.acme." at the root, "acme." under [model_providers].
        for (std::size_t k = line.table.size(); k < table_path.size(); ++k) prefix += toml_key_text(table_path[k]) + ".";
        return LineEdit{line.last + 1, line.last + 1,
                        {leading_space(lines[*last_dotted]) + prefix + std::string(kAuthKey) + " = true"}};
    }
    // An inline table on one line: name = { ... }.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // An inline table whose value spans several lines is passed over, so it ends in the error
        // below.
        if (!parsed[i].key || *parsed[i].key != table_path || parsed[i].last != i) continue;
        const std::string& text = lines[i];
        auto open = text.find('{', text.find('='));
        if (open == std::string::npos) break;
        std::string rest = text.substr(open + 1);
        // The key goes first, so a comma is needed only when others follow: "acme = {}" becomes
        // "acme = { requires_openai_auth = true }", and "{ url = 1 }" becomes "{
        // requires_openai_auth = true, url = 1 }".
        bool empty = core::trim(rest).starts_with("}");
        std::string inserted = " " + std::string(kAuthKey) + " = true" + (empty ? " " : ",");
        return LineEdit{i, i + 1, {text.substr(0, open + 1) + inserted + (empty ? core::trim(rest) : rest)}};
    }
    return std::unexpected(fmt::format("未能在 config.toml 中定位 model_providers.{}", provider));
}

Fallible<std::string> apply_fixes(const std::string& text, const std::vector<AuthFix>& fixes) {
    auto lines = split_lines(text);
    // Parsed once, before any edit, so the positions in all edits refer to the original lines.
    const auto parsed = parse_lines(lines);
    std::vector<LineEdit> edits;
    for (const auto& fix : fixes) edits.push_back(TRY(edit_for(lines, parsed, fix.provider)));
    // From the bottom up, so earlier positions stay valid.
    std::stable_sort(edits.begin(), edits.end(), [](const LineEdit& a, const LineEdit& b) { return a.first > b.first; });
    for (const auto& e : edits) {
        lines.erase(lines.begin() + static_cast<long>(e.first), lines.begin() + static_cast<long>(e.last_plus_one));
        lines.insert(lines.begin() + static_cast<long>(e.first), e.with.begin(), e.with.end());
    }
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    // The loop above ends every line with a newline; the last one is taken off again when the
    // original text had none.
    if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
    return out;
}

}  // namespace

Fallible<bool> repair_codex_auth_declarations() {
    auto config_path = codex_config::config_toml_path();
    auto auth_path = codex_config::auth_json_path();
    std::error_code ec;
    // A failure to examine the path counts as a missing file, because the error_code overload
    // returns false instead of throwing.
    if (!config_path || !auth_path || !fs::exists(*config_path, ec)) return false;
    auto auth_text = core::read_file(*auth_path);
    if (!auth_text) return false;
    auto auth = core::parse_json(*auth_text);
    if (!auth.is_object()) return false;
    auto key = auth.find("OPENAI_API_KEY");
    if (key == auth.end() || !key->is_string() || core::trim(key->get_ref<const std::string&>()).empty()) return false;

    auto text = core::read_file(*config_path);
    if (!text) return std::unexpected(core::say("workspace.unread", "读取 {file} 失败: {reason}", {"config.toml", text.error().message()}));
    auto doc = TRY(codex_config::parse_config_text(*text));
    auto* providers = doc[kProviders].as_table();
    if (!providers) return false;
    std::vector<AuthFix> fixes;
    // A copy that receives the intended values, so doc can be iterated without being changed and
    // the edited text has something independent to be compared with.
    toml::table expected = doc;
    for (auto& [name, value] : *providers) {
        const std::string provider(name.str());
        const auto* table = value.as_table();
        if (!table) continue;
        const auto* declared = table->get(kAuthKey);
        bool fix = false;
        // On a managed entry an explicit false is overwritten as well, not just a missing key.
        if (codex_config::is_managed_entry(value)) fix = !declared || declared->value<bool>() != std::optional<bool>(true);
        // The user's own provider: only a missing declaration is added; an explicit value stays.
        else if (codex_config::has_managed_shape(provider, value)) fix = !declared;
        if (!fix) continue;
        fixes.push_back({provider});
        // The pointers can be used unchecked: expected is a copy of doc, where this same name was
        // just found to hold a table.
        expected[kProviders].as_table()->get_as<toml::table>(provider)->insert_or_assign(kAuthKey, true);
    }
    // Leaves before the writer is reached, so a start with nothing to fix does not rewrite the
    // file.
    if (fixes.empty()) return false;
    auto edited = TRY(apply_fixes(*text, fixes));
    // The line edits must say exactly what was meant; anything else leaves the file alone.
    auto reparsed = codex_config::parse_config_text(edited);
    if (!reparsed || *reparsed != expected)
        return std::unexpected(std::string("序列化 config.toml 失败: 逐行修改的结果与预期不符"));
    TRY(codex_config::backup_and_write_config_toml(edited));
    return true;
}

// An error ends here as a warning, and a result of false logs nothing.
void repair_codex_auth_config() {
    auto repaired = repair_codex_auth_declarations();
    if (!repaired) {
        core::log::warn("tarnlex_lib", "修复 Codex config.toml 认证声明失败（不影响启动）: {}", repaired.error());
        return;
    }
    if (*repaired) core::log::info("tarnlex_lib", "已为 Codex 模型提供方补充 requires_openai_auth 声明");
}

}  // namespace tarnlex::startup
