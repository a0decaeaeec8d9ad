/*
 * Builds the list of commands an agent tool offers for a project by reading folders on disk. A
 * scan picks the tool's folders in order of precedence, reads each one into a single list, keeps
 * the first command of each name and sorts what is left. Descriptions and argument hints come from
 * a small line-based reading of front matter rather than a YAML parser, so a value has to sit on
 * the same line as its key. Line views point into the caller's text, which must outlive them.
 */
#include "files/slash_commands.h"

#include <algorithm>
#include <set>
#include <toml++/toml.h>

#include "core/agent_tools.h"
#include "core/files.h"
#include "core/record_type_of.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace tarnlex::files {
namespace {

enum class SourceKind { Markdown, Toml, Skills };

struct Source {
    fs::path folder;
    SourceKind kind;
};

// A final newline adds no empty line: "a\nb\n" gives "a" and "b", and empty text gives no lines.
// The views borrow from the text, so it must stay alive and unchanged while they are in use.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            if (start < text.size()) lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Double quotes go first, then single ones, and every repeat at either end goes with them, paired
// or not. So "'x'" in double quotes becomes x, while "x" inside single quotes keeps its double
// quotes, because the outer single ones hide them from the first pass.
std::string strip_quotes(std::string value) {
    auto strip = [&](char q) {
        std::size_t a = 0, b = value.size();
        while (a < b && value[a] == q) ++a;
        while (b > a && value[b - 1] == q) --b;
        value = value.substr(a, b - a);
    };
    strip('"');
    strip('\'');
    return value;
}

// The front matter's lines (between a first "---" line and the next), and where the body starts;
// none when the text does not open with front matter.
struct FrontMatter {
    std::vector<std::string_view> lines;
    std::size_t body_start = 0;  // index of the first line after the closing "---" (or the end)
};
std::optional<FrontMatter> front_matter(const std::vector<std::string_view>& lines, std::size_t first) {
    if (first >= lines.size() || core::trim_unicode(lines[first]) != "---") return std::nullopt;
    FrontMatter fm;
    std::size_t i = first + 1;
    for (; i < lines.size(); ++i) {
        if (core::trim_unicode(lines[i]) == "---") {
            fm.body_start = i + 1;
            return fm;
        }
        fm.lines.push_back(lines[i]);
    }
    // Without a closing line the whole rest counts as front matter and the body is empty, so
    // callers that walk on from body_start find nothing there.
    fm.body_start = lines.size();
    return fm;
}

// The key must carry its own colon, or "description" would also match a longer key that starts the
// same. Indentation is trimmed first, so a nested key matches like a top-level one; the comparison
// is case-sensitive.
std::optional<std::string> value_after(std::string_view line, std::string_view key) {
    std::string t = core::trim_unicode(line);
    if (!t.starts_with(key)) return std::nullopt;
    return strip_quotes(core::trim_unicode(std::string_view(t).substr(key.size())));
}

// "## Deploy" gives "Deploy" and a plain line comes back trimmed. A line of nothing but hashes
// gives an empty text instead of a bad substr.
std::string heading_text(std::string_view line) {
    std::string t = core::trim_unicode(line);
    std::size_t hashes = t.find_first_not_of('#');
    return core::trim_unicode(hashes == std::string::npos ? std::string_view() : std::string_view(t).substr(hashes));
}

// Opt-in: without front matter on the very first line, or without the key, a skill stays out of
// the list. The first line that has the key decides, and later ones are not looked at.
bool skill_invocable(std::string_view text) {
    auto lines = text_lines(text);
    auto fm = front_matter(lines, 0);
    if (!fm) return false;
    for (auto line : fm->lines)
        if (auto v = value_after(line, "user-invocable:")) return core::ascii_lower(*v) == "true";
    return false;
}

// A file that does not parse, or whose description is not a string, gives an empty description, so
// its command is still listed.
std::string toml_description(const std::string& text) {
    try {
        auto table = toml::parse(text);
        if (auto d = table["description"].value<std::string>()) return *d;
    } catch (const toml::parse_error&) {
    }
    return "";
}

// Every command of one source, in listing order.
void read_source(const Source& source, std::vector<ProjectCommand>& out) {
    std::error_code ec;
    if (!fs::is_directory(source.folder, ec)) return;
    // The error_code overloads keep file-system errors from throwing. A folder that cannot be
    // opened yields the end iterator, and a failed increment ends the walk with the commands found
    // so far.
    fs::directory_iterator it(source.folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        if (source.kind == SourceKind::Skills) {
            if (!it->is_directory(ec)) continue;
            const fs::path skill = path / "SKILL.md";
            auto text = core::read_file(skill);
            // A skill needs a readable SKILL.md to be judged at all, unlike a command file below,
            // which is listed with an empty description when it cannot be read.
            if (!text || !skill_invocable(*text)) continue;
            // A skill takes its name from its folder, not from anything inside SKILL.md.
            out.push_back({core::lossy_utf8(path.filename().string()), read_command_description(*text),
                           core::lossy_utf8(skill.string()), read_command_argument_hint(*text)});
            continue;
        }
        const std::string want = source.kind == SourceKind::Markdown ? ".md" : ".toml";
        if (path.extension().string() != want) continue;
        const std::string stem = path.stem().string();
        // The stem becomes the command's name unchanged, so one that is not valid UTF-8 is
        // skipped; a repaired name would no longer match the file.
        if (!core::is_valid_utf8(stem)) continue;
        const std::string text = core::read_file(path).value_or("");
        const std::string description = source.kind == SourceKind::Markdown ? read_command_description(text) : toml_description(text);
        out.push_back({stem, description, core::lossy_utf8(path.string()), read_command_argument_hint(text)});
    }
}

// The order of the folders is the precedence: scan_project_commands keeps the first command of a
// name, so moving an entry changes which file wins. A tool that matches no branch gets the
// project's .claude commands.
std::vector<Source> sources_for(const fs::path& p, const std::string& tool, const CommandHomes& homes) {
    using K = SourceKind;
    if (tool == core::kCodex) return {{homes.codex / "prompts", K::Markdown}};
    if (tool == core::kGemini) return {{p / ".gemini" / "commands", K::Toml}, {homes.gemini / "commands", K::Toml}};
    if (tool == core::kOpenCode) return {{p / ".opencode" / "commands", K::Markdown}};
    if (tool == core::kGrok) {
        // With no Grok home known this falls back to the project's folder, which is then read
        // twice; the second copies are dropped by name in the scan. The other value_or fallbacks
        // here work the same way.
        const fs::path g = homes.grok.value_or(p / ".grok");
        return {{p / ".grok" / "skills", K::Skills}, {p / ".grok" / "commands", K::Markdown}, {g / "skills", K::Skills},
                {g / "commands", K::Markdown}, {p / ".claude" / "commands", K::Markdown}};
    }
    if (tool == core::kKimiCode) {
        std::vector<Source> out = {{p / ".kimi-code" / "skills", K::Skills}, {homes.kimi.value_or(p / ".kimi-code") / "skills", K::Skills}};
        if (homes.user_home) out.push_back({*homes.user_home / ".agents" / "skills", K::Skills});
        return out;
    }
    if (tool == core::kCodeBuddy) {
        const fs::path c = homes.codebuddy.value_or(p / ".codebuddy");
        return {{p / ".codebuddy" / "commands", K::Markdown}, {p / ".codebuddy" / "skills", K::Skills},
                {c / "commands", K::Markdown}, {c / "skills", K::Skills}};
    }
    if (tool == core::kPi) {
        const fs::path i = homes.pi.value_or(p / ".pi");
        return {{p / ".pi" / "prompts", K::Markdown}, {p / ".pi" / "skills", K::Skills}, {i / "prompts", K::Markdown},
                {i / "skills", K::Skills}};
    }
    return {{p / ".claude" / "commands", K::Markdown}};
}

}  // namespace

constexpr auto fields_of(const ProjectCommand*) {
    using R = ProjectCommand;
    return std::tuple{core::field("name", &R::name), core::field("description", &R::description),
                      core::field("file_path", &R::file_path), core::field("takes_args", &R::takes_args)};
}
nlohmann::ordered_json to_json(const ProjectCommand& c) { return core::record_json(c); }
core::RecordType record_type(const ProjectCommand*) { return core::record_type_of<ProjectCommand>("ProjectCommand"); }

std::string read_command_description(std::string_view text) {
    auto lines = text_lines(text);
    // Leading blank lines are skipped here, so front matter may start below them. skill_invocable
    // and read_command_argument_hint accept it on the first line only.
    std::size_t i = 0;
    while (i < lines.size() && core::trim_unicode(lines[i]).empty()) ++i;
    if (i == lines.size()) return "";
    auto fm = front_matter(lines, i);
    if (!fm) return heading_text(lines[i]);
    std::string description;
    for (auto line : fm->lines)
        if (auto v = value_after(line, "description:"); v && !v->empty()) description = *v;
    if (!description.empty()) return description;
    // Front matter without a description falls back to the first non-blank line of the body, read
    // as a heading.
    for (std::size_t j = fm->body_start; j < lines.size(); ++j)
        if (!core::trim_unicode(lines[j]).empty()) return heading_text(lines[j]);
    return "";
}

bool read_command_argument_hint(std::string_view text) {
    auto lines = text_lines(text);
    if (auto fm = front_matter(lines, 0))
        for (auto line : fm->lines)
            if (auto v = value_after(line, "argument-hint:"); v && !v->empty()) return true;
    // These placeholders count anywhere in the text, code blocks included; the fence rule below
    // applies to positional parameters alone.
    if (text.find("$ARGUMENTS") != std::string_view::npos || text.find("{{args}}") != std::string_view::npos) return true;
    // Positional parameters ($1 .. $9, not $10) outside fenced code blocks.
    std::string outside;
    // Holds the marker that opened the current block, or 0 outside one. A block closes on its own
    // marker, so a ~~~ line inside a ``` block does not end it.
    char fence = 0;
    for (auto line : lines) {
        std::string t = core::trim_unicode(line);
        const char opener = t.starts_with("```") ? '`' : t.starts_with("~~~") ? '~' : 0;
        if (opener) {
            if (!fence) fence = opener;
            else if (fence == opener) fence = 0;
            continue;
        }
        if (fence) continue;
        outside.append(line);
        // The line break keeps neighbours apart: without it "$1" at the end of one line and "2" at
        // the start of the next would read as $12 and be missed.
        outside.push_back('\n');
    }
    for (std::size_t i = 0; i + 1 < outside.size(); ++i) {
        if (outside[i] != '$' || outside[i + 1] < '1' || outside[i + 1] > '9') continue;
        // "$1." counts, since no digit follows. "$10" does not: the 0 after the 1 marks a longer
        // number.
        const bool more = i + 2 < outside.size() && outside[i + 2] >= '0' && outside[i + 2] <= '9';
        if (!more) return true;
    }
    return false;
}

// No provider id means Claude Code.
std::vector<ProjectCommand> scan_project_commands(const std::string& project, const std::optional<std::string>& provider_id,
                                                  const CommandHomes& homes) {
    std::vector<ProjectCommand> all;
    for (const auto& source : sources_for(project, provider_id.value_or(std::string(core::kClaudeCode)), homes)) read_source(source, all);
    std::vector<ProjectCommand> out;
    std::set<std::string> taken;
    for (auto& c : all)
        if (taken.insert(c.name).second) out.push_back(std::move(c));
    // Names are unique by now and compare byte by byte, so capitals sort before small letters.
    std::stable_sort(out.begin(), out.end(), [](const ProjectCommand& a, const ProjectCommand& b) { return a.name < b.name; });
    return out;
}

}  // namespace tarnlex::files
