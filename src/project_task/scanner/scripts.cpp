// Loose script files of a folder: shell scripts, Python programs with an entry guard, and Node
// modules outside any Node package.
#include <algorithm>
#include <cctype>

#include "core/text.h"
#include "project_task/limits.h"
#include "project_task/scanner/detectors.h"

namespace tarnlex::project_task::scanner {

namespace {

// Turns loose script files of one folder into task candidates. detect_scripts gathers acceptable
// names, keep_script sorts and caps them, and each survivor gets a command from its kind plus a
// port hint read from its text. Filtering runs before capping, so rejected files use up no places.
// Files at or over the read limit are not opened for the entry guard or the port.
std::uintmax_t size_of(const fs::path& p) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    // An unreadable size counts as the limit itself, so the callers' ">=" tests turn the file away
    // without opening it.
    return ec ? limits::kScriptReadLimit : size;
}

// A Python file run as a program: it checks __name__ against "__main__".
bool is_python_entry(const fs::path& p) {
    if (size_of(p) >= limits::kScriptReadLimit) return false;
    auto text = read_text(p);
    if (!text || !core::is_valid_utf8(*text)) return false;
    // All whitespace is dropped first, so `if __name__ == "__main__":` becomes
    // `if__name__=="__main__":` and any spacing of the guard matches.
    std::string compact;
    for (char c : *text)
        if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
    return compact.find("__name__=='__main__'") != std::string::npos ||
           compact.find("__name__==\"__main__\"") != std::string::npos;
}

// Climbs from the folder to the root and tests each level before the stop condition, so the root's
// own package.json counts: for root /p and dir /p/a/b it looks in /p/a/b, /p/a and /p.
bool node_package_nearby(const fs::path& dir, const fs::path& root) {
    const fs::path top = root.lexically_normal();
    for (fs::path p = dir.lexically_normal();; p = p.parent_path()) {
        if (is_file(p / "package.json")) return true;
        // The empty label ends the climb for a folder outside the root too; without it the loop
        // would never end, since the parent of "/" is "/".
        if (p == top || folder_label(p, top).empty()) return false;
    }
}

// The kind word of a taken script's extension, or empty when it is not taken.
std::string script_kind(const std::string& extension) {
    if (extension == "sh") return "sh";
    if (extension == "py") return "py";
    if (extension == "mjs" || extension == "cjs") return "node";
    return {};
}

// After `at`, the first run of digits as a port; zero and too large count as none.
std::optional<std::uint16_t> digits_after(std::string_view text, std::size_t at) {
    auto begin = text.find_first_of("0123456789", at);
    if (begin == std::string_view::npos) return std::nullopt;
    auto end = text.find_first_not_of("0123456789", begin);
    auto port = parse_port(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    if (!port || *port == 0) return std::nullopt;
    return port;
}

std::optional<std::uint16_t> after_word(std::string_view text, std::string_view word) {
    auto at = text.find(word);
    if (at == std::string_view::npos) return std::nullopt;
    // Searching starts past the word, and the digits need not touch it: "PORT=${PORT:-8080}" gives
    // 8080.
    return digits_after(text, at + word.size());
}

}  // namespace

// Sorting comes first so that the cut doesn't depend on directory order. Only non-Python names
// count against kMaxOtherScripts; kMaxScripts then caps the whole list. If the first limit were 2,
// a.sh, b.py, c.sh, d.cjs would keep a.sh, b.py and c.sh.
std::vector<std::string> keep_script(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::vector<std::string> kept;
    std::size_t others = 0;
    for (auto& name : names) {
        const bool python = core::ascii_lower(fs::path(name).extension().string()) == ".py";
        if (!python && others++ >= limits::kMaxOtherScripts) continue;
        kept.push_back(std::move(name));
    }
    if (kept.size() > limits::kMaxScripts) kept.resize(limits::kMaxScripts);
    return kept;
}

std::optional<std::uint16_t> script_port(const fs::path& script) {
    if (size_of(script) >= limits::kScriptReadLimit) return std::nullopt;
    auto text = read_text(script);
    if (!text) return std::nullopt;
    const std::string lower = core::ascii_lower(*text);
    // Flags are looked for in the whole lowercased text and win over assignments. A flag without a
    // usable port falls through to the next form.
    if (auto port = after_word(lower, "--port")) return port;
    if (auto port = after_word(lower, "-port")) return port;
    for (auto raw : text_lines(*text)) {
        const std::string line = core::trim(raw);
        // Shell and batch comment lines are passed over, so "# PORT=9000" gives no hint while
        // "export PORT=8081" gives 8081.
        if (line.starts_with("#") || line.starts_with("::") || core::ascii_lower(line).starts_with("rem ")) continue;
        if (auto port = after_word(line, "PORT=")) return port;
        if (auto port = after_word(line, "port=")) return port;
    }
    return std::nullopt;
}

void detect_scripts(const ScanFolder& f, Candidates& out) {
    const bool node_nearby = node_package_nearby(f.dir, f.root);
    std::vector<std::string> taken;
    for (const auto& entry : list_dir(f.dir)) {
        std::error_code ec;
        if (!entry.is_regular_file(ec)) continue;
        const std::string name = entry.path().filename().string();
        if (!core::is_valid_utf8(name) || name.starts_with(".")) continue;
        std::string ext = core::ascii_lower(entry.path().extension().string());
        if (!ext.empty()) ext.erase(0, 1);
        const std::string kind = script_kind(ext);
        // The kind is tested first, so only .py files are read for the guard.
        if (kind.empty() || (kind == "py" && !is_python_entry(entry.path())) || (kind == "node" && node_nearby)) continue;
        taken.push_back(name);
    }
    for (const auto& name : keep_script(std::move(taken))) {
        // substr(1) needs a non-empty extension, which holds because every name in the list passed
        // script_kind.
        std::string ext = core::ascii_lower(fs::path(name).extension().string()).substr(1);
        const std::string kind = script_kind(ext);
        // The "./" keeps a name that begins with "-" from being read as an option.
        const std::string word = core::shell_quote("./" + name);
        const std::string core_command = kind == "sh"   ? "bash " + word
                                         : kind == "py" ? "PYTHONIOENCODING=utf-8 python3 " + word
                                                        : "node " + word;
        const std::string source = (f.label.empty() ? name : f.label + "/" + name) + ":" + kind;
        f.add(out, f.prefix + name, core_command, script_port(f.dir / name), source);
    }
}

}  // namespace tarnlex::project_task::scanner
