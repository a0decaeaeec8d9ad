// The scan's walk over a project folder and the helpers every detector shares.
#include <charconv>

#include "core/files.h"
#include "core/say.h"
#include "core/text.h"
#include "project_task/limits.h"
#include "project_task/scanner/detectors.h"

namespace tarnlex::project_task::scanner {

namespace {

// Dependency, build and tool folders: never entered, however deep they are.
constexpr std::string_view kSkippedFolders[] = {
    "node_modules", "oh_modules", "target", "build", "dist", "out", ".git", ".svn", ".hg", ".idea", ".vscode", ".gradle",
    ".mvn", "__pycache__", ".pytest_cache", "venv", ".venv", "bin", "obj", "unpackage", "Pods", "DerivedData", ".cxx",
    ".hvigor"};

// Names must match exactly, case included: "build" is skipped, but "Build" and "build-tools" are
// entered. Each dotted name is skipped, listed or not.
bool skipped_folder(const std::string& name) {
    if (name.starts_with(".")) return true;
    for (auto skipped : kSkippedFolders)
        if (name == skipped) return true;
    return false;
}

}  // namespace

// Empty means either no such file or a failed read; callers treat both alike. The bytes are not
// checked for UTF-8 here.
std::optional<std::string> read_text(const fs::path& p) {
    if (!is_file(p)) return std::nullopt;
    auto text = core::read_file(p);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Entries come in no fixed order. An unopenable folder gives an empty list, and an error midway
// ends the listing with what was gathered; the error_code forms keep the iterator from throwing.
std::vector<fs::directory_entry> list_dir(const fs::path& dir) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
    return out;
}

// The whole text must be digits that fit 16 bits: "8080" passes, while "", "80a" and "70000" give
// nothing. "0" is returned as 0, so a caller that doesn't want it must reject it.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t value = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || err != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The lines are views into the caller's text, which must outlive them. "a\r\n\nb\n" gives "a", ""
// and "b": blank lines stay, but a final newline adds no extra line.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        // The npos case is handled apart because npos + 1 wraps to 0, which would remove nothing
        // and loop forever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return out;
}

// A tab counts as one. For a blank line the result is its full length, so the rest after the
// indent is empty.
std::size_t indent_of(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
}

// Works on the path text alone, without resolving links: /p/a/b under /p gives "a/b".
std::string folder_label(const fs::path& folder, const fs::path& root) {
    const fs::path rel = folder.lexically_normal().lexically_relative(root.lexically_normal());
    const std::string text = rel.generic_string();
    if (text.empty() || text == "." || text.starts_with("..")) return {};
    return core::replace_all(text, "\\", "/");
}

// The parentheses make a subshell, so the cd doesn't outlast the command, and "&&" keeps the
// command from running in the wrong folder if cd fails.
std::string wrap_in_folder(std::string_view label, std::string_view command) {
    if (label.empty()) return std::string(command);
    return fmt::format("(cd {} && {})", core::shell_quote(label), command);
}

std::string detect_package_manager(const fs::path& folder) {
    if (is_file(folder / "pnpm-lock.yaml")) return "pnpm";
    if (is_file(folder / "yarn.lock")) return "yarn";
    if (is_file(folder / "bun.lockb")) return "bun";
    return "npm";
}

void scan_dir(const fs::path& folder, const fs::path& root, Candidates& out) {
    ScanFolder f{folder, root, folder_label(folder, root), {}};
    if (!f.label.empty()) f.prefix = f.label + " · ";
    detect_package_scripts(f, out);
    detect_cargo(f, out);
    detect_tauri(f, out);
    detect_maven(f, out);
    detect_gradle(f, out);
    detect_android(f, out);
    detect_harmonyos(f, out);
    detect_qmake(f, out);
    detect_cmake(f, out);
    detect_compose(f, out);
    detect_makefile(f, out);
    detect_python_web(f, out);
    detect_go(f, out);
    detect_executables(f, out);
    detect_scripts(f, out);
}

void scan_subdirs(const fs::path& root, const fs::path& folder, Candidates& out, int depth) {
    // Root's children are scanned at depth 0, so kScanDepth is the number of levels below the
    // root. As links are followed, this limit is also what ends a link cycle.
    if (depth >= limits::kScanDepth) return;
    for (const auto& entry : list_dir(folder)) {
        std::error_code ec;
        if (!entry.is_directory(ec)) continue;  // follows links
        const std::string name = entry.path().filename().string();
        if (!core::is_valid_utf8(name) || skipped_folder(name)) continue;
        // A folder's own candidates come before those of its sub-folders.
        scan_dir(entry.path(), root, out);
        scan_subdirs(root, entry.path(), out, depth + 1);
    }
}

Result<Candidates> scan_project(const std::string& project_path) {
    if (!is_dir(project_path)) return std::unexpected(AppError::invalid_input(core::say("project_task.not_folder", "不是有效目录: {path}", {project_path})));
    Candidates out;
    const fs::path root(project_path);
    // Passing the root as its own folder gives an empty label, hence no name prefix. The walk
    // below starts at its children, so the root is scanned once.
    scan_dir(root, root, out);
    scan_subdirs(root, root, out, 0);
    return out;
}

}  // namespace tarnlex::project_task::scanner
