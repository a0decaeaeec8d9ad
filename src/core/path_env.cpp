/*
 * Builds a PATH string by appending folders to the inherited one without changing the process's
 * own environment. The extras come from asking a login shell, then from probing the disk for
 * Node.js folders and ~/.local/bin, and one merge step drops repeats. Order is precedence: a
 * lookup takes the first match, so inherited entries win over the shell's, and those over the
 * probed folders. The shell's answer is kept in a static for the life of the process; the folders
 * are probed again on each call.
 */
#include "core/path_env.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <tuple>

#include "core/child_process.h"
#include "core/limits.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace tarnlex::core {
namespace {

// Two entries with the same key are the same folder.
std::string entry_key(std::string_view entry) {
    return std::string(trim_trailing_slashes(trim(entry), SlashRoot::Keep));
}

std::vector<std::string> split_path(const std::string& value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The <= lets a trailing colon yield a last empty piece: "/bin:" gives "/bin" and "", and an
    // empty value gives one empty piece.
    while (start <= value.size()) {
        auto end = value.find(':', start);
        if (end == std::string::npos) end = value.size();
        out.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// An unset variable and an empty one both come back as "", so callers test only for empty.
std::string env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// "v20.11.1" gives {20, 11, 1}. A missing or non-numeric part counts as 0, so "v18.x" gives {18,
// 0, 0}.
std::tuple<unsigned, unsigned, unsigned> parse_version(std::string_view name) {
    while (!name.empty() && name.front() == 'v') name.remove_prefix(1);
    unsigned parts[3] = {0, 0, 0};
    for (int i = 0; i < 3 && !name.empty(); ++i) {
        auto dot = name.find('.');
        auto piece = name.substr(0, dot);
        unsigned value = 0;
        bool ok = !piece.empty();
        for (char c : piece) {
            if (c < '0' || c > '9') { ok = false; break; }
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        parts[i] = ok ? value : 0;
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    return {parts[0], parts[1], parts[2]};
}

std::string newest_nvm_bin(const fs::path& versions) {
    std::error_code ec;
    std::string best;
    std::tuple<unsigned, unsigned, unsigned> best_version{};
    for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.empty() || name.front() != 'v' || !fs::exists(it->path() / "bin" / "node")) continue;
        auto version = parse_version(name);
        // Versions compare as numbers: v20 beats v9, which as text would sort after it.
        if (best.empty() || version > best_version) {
            best = (it->path() / "bin").string();
            best_version = version;
        }
    }
    return best;
}

}  // namespace

// The base is kept exactly as given, its own blanks and repeats included; only the extras are
// filtered. "/usr/bin:/bin" with extras "/bin/" and "/opt/x" gives "/usr/bin:/bin:/opt/x".
std::string merge_path_entries(const std::string& base, const std::vector<std::string>& extra) {
    std::string result = base;
    std::set<std::string> seen;
    for (const auto& entry : split_path(base)) seen.insert(entry_key(entry));
    for (const auto& piece : extra) {
        std::string trimmed = trim(piece);
        if (trimmed.empty() || !seen.insert(entry_key(trimmed)).second) continue;
        if (!result.empty()) result += ':';
        result += trimmed;
    }
    return result;
}

std::vector<std::string> node_install_dirs() {
    std::vector<std::string> dirs;
    const std::string home = env_nonempty("HOME");
    auto add_if_dir = [&](const fs::path& p) {
        std::error_code ec;
        if (!p.empty() && fs::is_directory(p, ec)) dirs.push_back(p.string());
    };
    std::string nvm_dir = env_nonempty("NVM_DIR");
    if (nvm_dir.empty() && !home.empty()) nvm_dir = home + "/.nvm";
    if (!nvm_dir.empty()) {
        auto bin = newest_nvm_bin(fs::path(nvm_dir) / "versions" / "node");
        if (!bin.empty()) dirs.push_back(bin);
    }
    std::string volta = env_nonempty("VOLTA_HOME");
    // A VOLTA_HOME that is set replaces the default under HOME, even when its bin folder does not
    // exist.
    if (!volta.empty()) add_if_dir(fs::path(volta) / "bin");
    else if (!home.empty()) add_if_dir(fs::path(home) / ".volta" / "bin");
    std::string fnm = env_nonempty("FNM_DIR");
    if (fnm.empty()) {
        std::string data = env_nonempty("XDG_DATA_HOME");
        if (!data.empty()) fnm = data + "/fnm";
        else if (!home.empty()) fnm = home + "/.local/share/fnm";
    }
    if (!fnm.empty()) add_if_dir(fs::path(fnm) / "aliases" / "default" / "bin");
    return dirs;
}

std::string login_shell_path() {
    static std::once_flag once;
    static std::string cached;
    std::call_once(once, [] {
        std::string shell = env_nonempty("SHELL");
        if (shell.empty()) shell = "/bin/sh";
        Command cmd;
        cmd.program = shell;
        cmd.args = {"-lc", "printf '%s' \"$PATH\""};
        cmd.stop_grace = limits::kLoginShellStopGrace;
        auto out = run_hidden(cmd, limits::kLoginShellProbeTimeout);
        // A failed probe leaves the cached value empty and is not tried again; the merge then
        // skips the one blank entry it yields.
        if (!out || !out->success()) return;
        // Profile scripts may print their own lines first; PATH is the last one.
        const std::string& text = out->stdout_data;
        // printf adds no newline of its own, so the text after the last newline is PATH even when
        // a profile greeted first: "hello\n/usr/bin:/bin" gives "/usr/bin:/bin".
        auto nl = text.find_last_of('\n');
        cached = trim(nl == std::string::npos ? text : text.substr(nl + 1));
    });
    return cached;
}

std::string fix_path_env() {
    std::vector<std::string> extra = split_path(login_shell_path());
    for (auto& dir : node_install_dirs()) extra.push_back(std::move(dir));
    if (std::string home = env_nonempty("HOME"); !home.empty()) {
        std::error_code ec;
        if (fs::is_directory(home + "/.local/bin", ec)) extra.push_back(home + "/.local/bin");
    }
    return merge_path_entries(env_nonempty("PATH"), extra);
}

}  // namespace tarnlex::core
