/*
 * Answers an agent's read-only questions about a project folder: what it is built with, which
 * skills, commands, hooks and docs it carries, which skills fit a request, the text of one skill,
 * and what a folder holds. Each tool checks the token's scope, reads its arguments, gets a
 * permitted root from allowed_project_root and only then looks below that root. The skill names
 * that matching returns are what the skill reader takes. Failures worded by the project broker go
 * through project_failure, which derives their kind from the message. Nothing is kept between
 * calls, so each answer reflects the disk at that moment.
 */
#include "mcp_host/project_tools.h"

#include <algorithm>
#include <fmt/format.h>
#include <system_error>

#include "core/files.h"
#include "core/path_text.h"
#include "core/text.h"
#include "mcp_host/project_roots.h"
#include "project_broker/listing.h"
#include "project_broker/path_guard.h"
#include "project_broker/skill_text.h"

namespace tarnlex::mcp_host {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace pb = project_broker;

constexpr std::size_t kOutlineLines = 40;
constexpr std::size_t kDocsListed = 20;
constexpr std::size_t kSkillDescChars = 160;
constexpr std::size_t kMatchDescChars = 200;
constexpr std::size_t kReadSkillDescChars = 300;
// Used when maxChars is missing or 0.
constexpr std::uint64_t kSkillBodyChars = 12'000;

// The UTF-8 text of one of the project's own files, read only when it resolves inside the project.
std::optional<std::string> project_text(const fs::path& root, std::string_view relative) {
    auto inside = pb::inside_project(root, relative);
    if (!inside) return std::nullopt;
    auto text = core::read_file(*inside, kProjectFileMaxBytes);
    if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

// The error_code form turns a failed lookup into false instead of an exception.
bool is_regular(const std::optional<fs::path>& path) {
    std::error_code ec;
    return path && fs::is_regular_file(*path, ec);
}

struct Named {
    // Made valid UTF-8 for the JSON answer, so it can differ from the real file name when that
    // holds other bytes; path keeps the real one.
    std::string name;
    fs::path path;
};

// The entries of one of the project's folders (resolved inside it), sorted by name.
std::vector<Named> folder_entries(const fs::path& root, std::string_view relative) {
    std::vector<Named> out;
    auto folder = pb::inside_project(root, relative);
    if (!folder) return out;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list, and an error midway keeps the entries
    // read so far.
    for (fs::directory_iterator it(*folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        out.push_back({core::lossy_utf8(it->path().filename().native()), it->path()});
    // The system hands out entries in no fixed order. Sorting keeps answers repeatable and gives
    // match_project_skills_tool its order among equal scores.
    std::sort(out.begin(), out.end(), [](const Named& a, const Named& b) { return a.name < b.name; });
    return out;
}

// A missing file and a front matter without a description both give an empty string, so the entry
// is still listed.
std::string description_summary(const std::optional<std::string>& text, std::size_t n) {
    if (!text) return "";
    auto description = pb::parse_skill_front_matter(*text).description;
    return description ? pb::summary_line(*description, n) : "";
}

bool exists_in(const fs::path& root, std::string_view relative) {
    std::error_code ec;
    return fs::exists(root / relative, ec);
}

json stack_of(const fs::path& root) {
    json stack = json::array();
    if (exists_in(root, "src-tauri/tauri.conf.json") || exists_in(root, "src-tauri/Cargo.toml")) stack.push_back("tauri");
    // src-tauri/Cargo.toml counts for both tests, so a project with only that file is reported as
    // tauri and rust.
    if (exists_in(root, "Cargo.toml") || exists_in(root, "src-tauri/Cargo.toml")) stack.push_back("rust");
    if (exists_in(root, "package.json")) {
        stack.push_back("node");
        if (auto manifest = project_text(root, "package.json")) {
            // A text search, not a JSON parse. The quotes keep "vitest" from counting as vite and
            // "react-dom" from counting as react.
            for (const char* dep : {"react", "vue", "vite"})
                if (manifest->find(fmt::format("\"{}\"", dep)) != std::string::npos) stack.push_back(dep);
            // Searched without quotes, so a package such as typescript-eslint is enough.
            if (manifest->find("typescript") != std::string::npos) stack.push_back("typescript");
        }
    }
    if (exists_in(root, "requirements.txt") || exists_in(root, "pyproject.toml")) stack.push_back("python");
    if (exists_in(root, "go.mod")) stack.push_back("go");
    if (exists_in(root, "pom.xml") || exists_in(root, "build.gradle")) stack.push_back("java");
    return stack;
}

json claude_md_of(const fs::path& root) {
    json outline = json::array();
    if (!is_regular(pb::inside_project(root, "CLAUDE.md"))) return {{"bytes", 0}, {"exists", false}, {"outline", outline}};
    // bytes is the size of the text that was read. A file that exists but is too large or not
    // UTF-8 therefore gives exists true, 0 bytes and an empty outline.
    const std::string text = project_text(root, "CLAUDE.md").value_or("");
    for (std::string_view line : pb::text_lines(text)) {
        if (outline.size() >= kOutlineLines) break;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        // The space is part of the test, so "#### Detail" and "#tag" are left out. Trailing blanks
        // are already gone, so a bare "# " has shrunk to "#" and is dropped too.
        if (line.starts_with("# ") || line.starts_with("## ") || line.starts_with("### ")) outline.push_back(std::string(line));
    }
    return {{"bytes", text.size()}, {"exists", true}, {"outline", std::move(outline)}};
}

std::uint64_t skill_body_limit(const json& args) {
    const auto given = count_arg(args, "maxChars").value_or(kSkillBodyChars);
    return given == 0 ? kSkillBodyChars : given;
}

}  // namespace

ToolFailure project_failure(std::string message) {
    // Classified before the message is moved into the result.
    const auto kind = pb::classify_project_error(message);
    return {kind, std::move(message)};
}

ToolOutcome inspect_project_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    // Comes before the arguments and the root, so a denied token cannot cause a question in the
    // person's window.
    if (auto denied = deny_scoped_project_tools(scope)) return std::unexpected(*denied);
    auto path = TRY(require_str_arg(call.args, "path"));
    auto root = TRY(allowed_project_root(state, call, path));

    json skills = json::array();
    for (const auto& skill : folder_entries(root, ".claude/skills")) {
        std::error_code ec;
        // Loose files beside the skill folders are skipped. A folder without a readable SKILL.md
        // stays in the list with an empty description, while match_project_skills_tool leaves it
        // out.
        if (!fs::is_directory(skill.path, ec)) continue;
        skills.push_back({{"desc", description_summary(project_text(root, ".claude/skills/" + skill.name + "/SKILL.md"), kSkillDescChars)},
                          {"name", skill.name}});
    }
    json commands = json::array();
    for (const auto& command : folder_entries(root, ".claude/commands")) {
        if (command.path.extension() != ".md") continue;
        // The description is read under the full file name, but the reported name drops the
        // extension: deploy.md is listed as deploy.
        commands.push_back({{"desc", description_summary(project_text(root, ".claude/commands/" + command.name), kSkillDescChars)},
                            {"name", core::lossy_utf8(command.path.stem().native())}});
    }
    json hooks = json::array();
    // The entry is resolved again by name, so a link that leads out of the project is not listed
    // as a hook.
    for (const auto& hook : folder_entries(root, ".claude/hooks"))
        if (is_regular(pb::inside_project(root, ".claude/hooks/" + hook.name))) hooks.push_back(hook.name);
    json docs = json::array();
    if (is_regular(pb::inside_project(root, "README.md"))) docs.push_back("README.md");
    // Counts only files from docs, so README.md does not use up a place and the list can reach 21
    // entries.
    std::size_t listed_docs = 0;
    for (const auto& doc : folder_entries(root, "docs")) {
        if (listed_docs >= kDocsListed) break;
        if (doc.path.extension() != ".md" || !is_regular(pb::inside_project(root, "docs/" + doc.name))) continue;
        docs.push_back("docs/" + doc.name);
        ++listed_docs;
    }
    // Read before skills is moved into the answer. The count below relies on order too: it stands
    // before items, and braces evaluate from left to right.
    const bool has_skills = !skills.empty();
    return json{{"path", core::lossy_utf8(root.native())},
                {"name", core::lossy_utf8(root.filename().native())},
                {"exists", true},
                {"stack", stack_of(root)},
                {"hasClaudeSystem", has_skills},
                {"claudeMd", claude_md_of(root)},
                {"skills", {{"count", skills.size()}, {"items", std::move(skills)}}},
                {"commands", std::move(commands)},
                {"hooks", std::move(hooks)},
                {"docs", std::move(docs)},
                {"note", "用 match_project_skills 按需求选技能 → read_project_skill 取正文；list_project_dir/read_project_file 看源码；write/edit_project_file 改源码。"}};
}

ToolOutcome match_project_skills_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_project_tools(scope)) return std::unexpected(*denied);
    auto path = TRY(require_str_arg(call.args, "path"));
    // Both arguments are required before the root is asked for, so a call without a query fails
    // without troubling the person.
    auto query = TRY(require_str_arg(call.args, "query"));
    // Five when not given; 0 is raised to 1.
    const auto limit = std::max<std::uint64_t>(count_arg(call.args, "limit").value_or(5), 1);
    auto root = TRY(allowed_project_root(state, call, path));
    auto folder = pb::inside_project(root, ".claude/skills");
    std::error_code ec;
    // A project without the skills folder is a failure here, whereas inspect_project_tool reports
    // an empty list for it.
    if (!folder || !fs::is_directory(*folder, ec)) return std::unexpected(project_failure("该项目没有 .claude/skills 技能体系"));

    const auto tokens = pb::skill_query_tokens(query);
    struct Candidate {
        std::string name, desc;
        std::size_t score;
    };
    std::vector<Candidate> candidates;
    for (const auto& skill : folder_entries(root, ".claude/skills")) {
        if (!fs::is_directory(skill.path, ec)) continue;
        auto text = project_text(root, ".claude/skills/" + skill.name + "/SKILL.md");
        if (!text) continue;
        const std::string description = pb::parse_skill_front_matter(*text).description.value_or("");
        // Scored on the full description; only the copy sent back is cut to 200 characters.
        const auto score = pb::skill_score(tokens, skill.name, description);
        if (score >= 1) candidates.push_back({skill.name, pb::summary_line(description, kMatchDescChars), score});
    }
    // Must stay stable: the candidates arrive sorted by name, so equal scores keep that order and
    // the same skills survive the limit on each call.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    json matched = json::array();
    for (const auto& c : candidates) {
        if (matched.size() >= limit) break;
        matched.push_back({{"desc", c.desc}, {"name", c.name}, {"score", c.score}});
    }
    // total counts every skill that scored, not just those returned: 8 hits with a limit of 5 give
    // 5 matched and a total of 8.
    return json{{"matched", std::move(matched)}, {"total", candidates.size()}, {"note", "命中后用 read_project_skill(name) 取技能正文，照其规范动手。"}};
}

ToolOutcome read_project_skill_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_project_tools(scope)) return std::unexpected(*denied);
    auto path = TRY(require_str_arg(call.args, "path"));
    auto name = TRY(require_str_arg(call.args, "name"));
    const auto max_chars = skill_body_limit(call.args);
    auto root = TRY(allowed_project_root(state, call, path));
    // The name is pasted into a path and has to stay a single folder name. Separators and ".."
    // would let it reach a SKILL.md outside the skills folder.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name.find("..") != std::string::npos)
        return std::unexpected(project_failure(fmt::format("非法技能名: {}", name)));
    auto file = pb::project_file_guard(root, ".claude/skills/" + name + "/SKILL.md");
    if (!file) return std::unexpected(project_failure(std::move(file.error())));
    auto text = core::read_file(*file, kProjectFileMaxBytes);
    // Bad UTF-8 is turned into a read error, so it leaves through the same message as a failed
    // read and does not reach the JSON text.
    if (text && !core::is_valid_utf8(*text)) text = std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    if (!text) return std::unexpected(project_failure(fmt::format("读不到技能 {} 的 SKILL.md: {}", name, text.error().message())));
    auto front = pb::parse_skill_front_matter(*text);
    // The limit applies to the body after the front matter, and truncated tells the agent to ask
    // again with a larger maxChars.
    auto body = pb::take_chars(front.body, max_chars);
    json references = json::array();
    pb::list_skill_references(root, file->parent_path(), *file, 0, references);
    return json{{"name", name},
                {"desc", front.description ? pb::summary_line(*front.description, kReadSkillDescChars) : ""},
                {"body", std::move(body.text)},
                {"truncated", body.truncated},
                {"references", std::move(references)},
                {"note", "references 是技能附属文件（路径相对项目根），按需用 read_project_file 读。"}};
}

ToolOutcome list_project_dir_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_project_tools(scope)) return std::unexpected(*denied);
    auto path = TRY(require_str_arg(call.args, "path"));
    const std::string sub = text_arg(call.args, "sub").value_or("");
    // Clamped to 1 to 4 before the cast. The other way round, 5000000000 would wrap to 705032704;
    // here it becomes 4.
    const auto depth = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(count_arg(call.args, "depth").value_or(2), 1, 4));
    auto root = TRY(allowed_project_root(state, call, path));
    fs::path target = root;
    const std::string trimmed = core::trim(sub);
    // An empty sub, blanks or "." mean the root itself, which allowed_project_root has already
    // checked.
    if (!trimmed.empty() && trimmed != ".") {
        auto guarded = pb::project_file_guard(root, sub);
        if (!guarded) return std::unexpected(project_failure(std::move(guarded.error())));
        // Needs the resolved path from the guard, so a link is judged by where it leads. An
        // allowed root may still contain a refused place: with "/etc" as the root, "xdg/autostart"
        // is stopped here.
        if (auto refused = refused_target(state, *guarded)) return std::unexpected(*refused);
        target = std::move(*guarded);
    }
    std::error_code ec;
    if (!fs::is_directory(target, ec)) return std::unexpected(project_failure(fmt::format("不是目录: {}", sub)));
    json entries = json::array();
    pb::list_dir(root, target, depth, 0, entries);
    // Taken before entries is moved into the answer.
    const auto count = entries.size();
    return json{{"base", core::path_to_text(pb::relative_to_root(root, target))},
                {"depth", depth},
                {"count", count},
                {"entries", std::move(entries)},
                {"note", "path 相对项目根；dir=true 是目录。用 read_project_file 读文件。"}};
}

}  // namespace tarnlex::mcp_host
