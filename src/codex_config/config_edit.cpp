#include "codex_config/config_edit.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <toml++/toml.h>
#include <vector>

#include "codex_config/document.h"
#include "core/log.h"

namespace tarnlex::codex_config {
namespace {

constexpr std::string_view kConfigEditLogTarget = "tarnlex_lib::services::codex_config";

using Path = std::vector<std::string>;

// One change to the original lines. Lines are 0-based; `end_line` is inclusive.
struct LineEdit {
    enum class Kind { Replace, RemoveLines, InsertAfter } kind;
    std::size_t line = 0;      // first line (Replace, RemoveLines), or the line to insert after
    std::size_t end_line = 0;  // last line touched (Replace, RemoveLines); == line for inserts
    std::size_t begin_byte = 0, end_byte = 0;  // Replace: the span on `line` .. `end_line`
    std::string text;                          // Replace: the new text; InsertAfter: the new lines
    bool before_first = false;                 // InsertAfter: at the very top of the file
};

// The byte where the 1-based code-point column starts in line (toml++ counts code points).
std::size_t byte_of_column(std::string_view line, std::size_t column) {
    std::size_t points = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
        if (++points == column) return i;
    }
    return line.size();
}

bool same_node(const toml::node& a, const toml::node& b) {
    return toml::node_view<const toml::node>(&a) == toml::node_view<const toml::node>(&b);
}

// A table written as a [header] or [[header]] section, or a table the parser made for one.
bool is_section_table(const toml::node& node) {
    const auto* table = node.as_table();
    return table && !table->is_inline();
}

bool is_array_of_sections(const toml::node& node) {
    const auto* array = node.as_array();
    if (!array || array->empty()) return false;
    return std::all_of(array->begin(), array->end(), [](const toml::node& e) { return is_section_table(e); });
}

// Tables inside a value written inline, so the value stands on its own line.
void make_inline(toml::node& node) {
    if (auto* table = node.as_table()) {
        table->is_inline(true);
        for (auto&& [k, v] : *table) make_inline(v);
    } else if (auto* array = node.as_array()) {
        for (auto& e : *array) make_inline(e);
    }
}

// What we add is written as people write TOML: basic strings, no indented sub-tables.
std::string format_table(const toml::table& table) {
    constexpr auto flags = toml::toml_formatter::default_flags & ~toml::format_flags::allow_literal_strings &
                           ~toml::format_flags::indentation;
    std::ostringstream out;
    out << toml::toml_formatter(table, flags);
    return out.str();
}

// "<value>" as it follows "key = ".
std::string inline_value_text(const toml::node& value) {
    toml::table one;
    one.insert("k", value);
    make_inline(*one.get("k"));
    const std::string text = format_table(one);
    const auto eq = text.find(" = ");
    std::string out = eq == std::string::npos ? text : text.substr(eq + 3);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// "key = value" with the key quoted as TOML needs.
std::string assignment_text(std::string_view key, const toml::node& value) {
    toml::table one;
    one.insert(key, value);
    make_inline(*one.get(key));
    std::string text = format_table(one);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The section text of `value` at path: the path's tables wrapped around it.
std::string section_text(const Path& path, const toml::node& value) {
    toml::table wrapper;
    toml::table* at = &wrapper;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) at = at->insert(path[i], toml::table{}).first->second.as_table();
    at->insert(path.back(), value);
    std::string text = format_table(wrapper);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

class Editor {
public:
    Editor(const std::vector<std::string>& lines, const toml::table& original) : lines_(lines) {
        collect(original, {});
        for (const auto& [line, path] : section_of_line_) header_lines_.push_back(line);
        std::sort(header_lines_.begin(), header_lines_.end());
    }

    // False when an edit cannot be made in place.
    bool edit(const toml::table& a, const toml::table& b) { return visit(a, b, {}, std::nullopt); }

    std::vector<LineEdit> take_edits() { return std::move(edits_); }
    std::vector<std::string> take_appended() { return std::move(appended_); }

private:
    // Every section table of the original by the line of its header: where several tables start
    // on one header line, the deepest is the one the header writes.
    void collect(const toml::table& table, const Path& path) {
        for (auto&& [k, v] : table) {
            Path child = path;
            child.emplace_back(k.str());
            if (is_section_table(v)) {
                note_section(*v.as_table(), child);
                collect(*v.as_table(), child);
            } else if (is_array_of_sections(v)) {
                for (const auto& e : *v.as_array()) {
                    note_section(*e.as_table(), child);
                    collect(*e.as_table(), child);
                }
            } else {
                // An assignment (dotted keys make their tables on the way).
                entries_.push_back({k.source().begin.line - 1, v.source().end.line - 1});
            }
        }
    }

    void note_section(const toml::table& table, const Path& path) {
        const auto begin = table.source().begin.line;
        if (begin == 0 || begin > lines_.size()) return;
        const std::size_t line = begin - 1;
        const auto text = std::string_view(lines_[line]);
        const auto first = text.find_first_not_of(" \t");
        if (first == std::string_view::npos || text[first] != '[') return;  // made by a dotted key
        auto& known = section_of_line_[line];
        if (path.size() > known.size()) known = path;
        table_line_[&table] = line;
    }

    // The header line of a table its own header writes, none for a table made on the way.
    std::optional<std::size_t> header_line(const toml::table& table, const Path& path) const {
        auto it = table_line_.find(&table);
        if (it == table_line_.end()) return std::nullopt;
        auto section = section_of_line_.find(it->second);
        if (section == section_of_line_.end() || section->second != path) return std::nullopt;
        return it->second;
    }

    // First line of the next section after line (lines_.size() at the end).
    std::size_t next_header(std::optional<std::size_t> line) const {
        for (auto h : header_lines_)
            if (!line || h > *line) return h;
        return lines_.size();
    }

    // The last line holding an assignment of the section starting at `header` (the header line
    // itself when it has none; none for the top of the file without assignments).
    std::optional<std::size_t> last_entry_line(std::optional<std::size_t> header) const {
        const std::size_t from = header ? *header + 1 : 0, to = next_header(header);
        std::optional<std::size_t> last = header;
        for (const auto& [key_line, end_line] : entries_)
            if (key_line >= from && key_line < to && (!last || end_line > *last)) last = end_line;
        // The top of a file without assignments: just before the first section.
        if (!last && to > 0) last = to - 1;
        return last;
    }

    void remove_lines(std::size_t first, std::size_t last) {
        edits_.push_back({LineEdit::Kind::RemoveLines, first, last, 0, 0, {}, false});
    }

    // A whole section: its header through its last assignment, and one blank line after it.
    void remove_section(std::size_t header) {
        std::size_t last = last_entry_line(header).value_or(header);
        if (last + 1 < next_header(header) && last + 1 < lines_.size() &&
            lines_[last + 1].find_first_not_of(" \t\r") == std::string::npos)
            ++last;
        remove_lines(header, last);
    }

    // A table with a header goes with its section, which holds every assignment beneath it, and
    // with the sections nested under it; a table without one goes key by key.
    bool remove(const toml::key& key, const toml::node& value, const Path& path) {
        if (is_section_table(value)) {
            const auto& table = *value.as_table();
            if (auto header = header_line(table, path)) {
                remove_section(*header);
                return remove_nested_sections(table, path);
            }
            for (auto&& [k, v] : table) {
                Path child = path;
                child.emplace_back(k.str());
                if (!remove(k, v, child)) return false;
            }
            return true;
        }
        if (is_array_of_sections(value)) {
            for (const auto& e : *value.as_array())
                if (!remove_section_tree(*e.as_table(), path)) return false;
            return true;
        }
        remove_lines(key.source().begin.line - 1, value.source().end.line - 1);
        return true;
    }

    bool remove_section_tree(const toml::table& table, const Path& path) {
        auto header = header_line(table, path);
        if (!header) return false;
        remove_section(*header);
        return remove_nested_sections(table, path);
    }

    // The sections below a removed one; its own assignments went with its lines.
    bool remove_nested_sections(const toml::table& table, const Path& path) {
        for (auto&& [k, v] : table) {
            Path child = path;
            child.emplace_back(k.str());
            if (is_array_of_sections(v)) {
                for (const auto& e : *v.as_array())
                    if (!remove_section_tree(*e.as_table(), child)) return false;
            } else if (is_section_table(v)) {
                if (auto header = header_line(*v.as_table(), child)) remove_section(*header);
                if (!remove_nested_sections(*v.as_table(), child)) return false;
            }
        }
        return true;
    }

    void replace_value(const toml::node& old_value, const toml::node& new_value) {
        const auto& where = old_value.source();
        const std::size_t line = where.begin.line - 1, end_line = where.end.line - 1;
        edits_.push_back({LineEdit::Kind::Replace, line, end_line, byte_of_column(lines_[line], where.begin.column),
                          byte_of_column(lines_[end_line], where.end.column), inline_value_text(new_value), false});
    }

    void insert_after(std::optional<std::size_t> line, std::string text) {
        if (line) edits_.push_back({LineEdit::Kind::InsertAfter, *line, *line, 0, 0, std::move(text), false});
        else edits_.push_back({LineEdit::Kind::InsertAfter, 0, 0, 0, 0, std::move(text), true});
    }

    // `table` is the original table at path; `section` its header line when its own header
    // writes it, none for the top of the file and tables made on the way.
    bool visit(const toml::table& a, const toml::table& b, const Path& path, std::optional<std::size_t> section) {
        for (auto&& [k, av] : a) {
            Path child = path;
            child.emplace_back(k.str());
            const toml::node* bv = b.get(k.str());
            if (!bv) {
                if (!remove(k, av, child)) return false;
                continue;
            }
            if (same_node(av, *bv)) continue;
            if (is_section_table(av)) {
                if (!is_section_table(*bv)) return false;
                if (!visit(*av.as_table(), *bv->as_table(), child, header_line(*av.as_table(), child))) return false;
            } else if (is_array_of_sections(av)) {
                return false;
            } else {
                replace_value(av, *bv);
            }
        }
        // New keys of a table that has no header of its own go into one new section.
        toml::table headerless;
        for (auto&& [k, bv] : b) {
            if (a.contains(k.str())) continue;
            Path child = path;
            child.emplace_back(k.str());
            if (is_section_table(bv) || is_array_of_sections(bv)) appended_.push_back(section_text(child, bv));
            else if (section || path.empty()) insert_after(last_entry_line(section), assignment_text(k.str(), bv));
            else headerless.insert(k, bv);
        }
        if (headerless.empty()) return true;
        // A table made of dotted keys cannot take a header: that would define it twice.
        const bool dotted = std::any_of(a.begin(), a.end(), [](const auto& member) {
            return !is_section_table(member.second) && !is_array_of_sections(member.second);
        });
        if (dotted) return false;
        appended_.push_back(section_text(path, headerless));
        return true;
    }

    const std::vector<std::string>& lines_;
    std::map<std::size_t, Path> section_of_line_;
    std::map<const toml::table*, std::size_t> table_line_;
    std::vector<std::size_t> header_lines_;
    std::vector<std::pair<std::size_t, std::size_t>> entries_;  // (key line, value end line)
    std::vector<LineEdit> edits_;
    std::vector<std::string> appended_;
};

std::vector<std::string> split_text(std::string_view text, bool& crlf, bool& final_newline) {
    std::vector<std::string> lines;
    crlf = text.find("\r\n") != std::string_view::npos;
    final_newline = text.ends_with('\n');
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        if (line.ends_with('\r')) line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> text_lines(const std::string& text) {
    bool crlf = false, final_newline = false;
    return split_text(text, crlf, final_newline);
}

// The edits applied from the end of the file backwards, so earlier positions stay valid. At one
// line an insertion after it goes first, so a replacement or removal ending there keeps the
// lines it was given.
std::vector<std::string> apply_edits(std::vector<std::string> lines, std::vector<LineEdit> edits) {
    auto anchor = [](const LineEdit& e) { return e.before_first ? -1 : static_cast<long long>(e.kind == LineEdit::Kind::InsertAfter ? e.line : e.end_line); };
    std::stable_sort(edits.begin(), edits.end(), [&](const LineEdit& x, const LineEdit& y) {
        if (anchor(x) != anchor(y)) return anchor(x) > anchor(y);
        return x.kind == LineEdit::Kind::InsertAfter && y.kind != LineEdit::Kind::InsertAfter;
    });
    for (const auto& e : edits) {
        using K = LineEdit::Kind;
        if (e.kind == K::InsertAfter) {
            const auto added = text_lines(e.text);
            const auto at = e.before_first ? lines.begin() : lines.begin() + static_cast<std::ptrdiff_t>(e.line + 1);
            lines.insert(at, added.begin(), added.end());
        } else if (e.kind == K::RemoveLines) {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(e.line),
                        lines.begin() + static_cast<std::ptrdiff_t>(e.end_line + 1));
        } else {
            const std::string joined =
                lines[e.line].substr(0, e.begin_byte) + e.text + lines[e.end_line].substr(e.end_byte);
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(e.line + 1),
                        lines.begin() + static_cast<std::ptrdiff_t>(e.end_line + 1));
            auto replaced = text_lines(joined);
            if (replaced.empty()) replaced.emplace_back();
            lines[e.line] = replaced.front();
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(e.line + 1), replaced.begin() + 1, replaced.end());
        }
    }
    return lines;
}

// True when two edits would change the same lines: the text cannot take both in place.
bool overlapping(std::vector<LineEdit> edits) {
    std::erase_if(edits, [](const LineEdit& e) { return e.kind == LineEdit::Kind::InsertAfter; });
    std::sort(edits.begin(), edits.end(), [](const LineEdit& x, const LineEdit& y) { return x.line < y.line; });
    for (std::size_t i = 1; i < edits.size(); ++i)
        if (edits[i].line <= edits[i - 1].end_line) return true;
    return false;
}

std::optional<std::string> edit_in_place(std::string_view original, const toml::table& before,
                                         const toml::table& updated) {
    bool crlf = false, final_newline = false;
    auto lines = split_text(original, crlf, final_newline);
    Editor editor(lines, before);
    if (!editor.edit(before, updated)) return std::nullopt;
    auto edits = editor.take_edits();
    if (overlapping(edits)) return std::nullopt;
    lines = apply_edits(std::move(lines), std::move(edits));
    for (const auto& section : editor.take_appended()) {
        while (!lines.empty() && lines.back().find_first_not_of(" \t") == std::string::npos) lines.pop_back();
        if (!lines.empty()) lines.emplace_back();
        for (auto& l : text_lines(section)) lines.push_back(std::move(l));
        final_newline = true;
    }
    const std::string eol = crlf ? "\r\n" : "\n";
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        if (i + 1 < lines.size() || final_newline) out += eol;
    }
    return out;
}

toml::table without_empty_tables(toml::table table) {
    for (auto it = table.begin(); it != table.end();) {
        if (auto* inner = it->second.as_table()) {
            *inner = without_empty_tables(std::move(*inner));
            if (inner->empty()) {
                it = table.erase(it);
                continue;
            }
        }
        ++it;
    }
    return table;
}

}  // namespace

bool same_config(const toml::table& a, const toml::table& b) { return without_empty_tables(a) == without_empty_tables(b); }

Fallible<std::string> edit_config_text(std::string_view original, const toml::table& updated) {
    auto before = parse_config_text(original);
    if (before && *before == updated) return std::string(original);
    if (before) {
        try {
            if (auto edited = edit_in_place(original, *before, updated)) {
                // The text must say exactly what the document does; anything else is written afresh.
                if (auto check = parse_config_text(*edited); check && same_config(*check, updated)) return std::move(*edited);
            }
        } catch (const std::exception& e) {
            core::log::warn(kConfigEditLogTarget, "config.toml 原位修改失败，改为整体写出: {}", e.what());
        }
        core::log::info(kConfigEditLogTarget, "config.toml 无法原位修改，整体写出（注释与排版不保留）");
    }
    return serialize_config(updated);
}

}  // namespace tarnlex::codex_config
