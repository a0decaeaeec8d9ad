/*
 * Decides whether an agent's project tools may open a folder, and which places below an opened
 * folder stay closed. A requested path is first resolved to its canonical form, because the later
 * tests compare path text. It is then held against the refused places, the person's stored
 * projects and the folders allowed during this run, in that order, and the person is asked only
 * when none of these settles it. A yes goes into one process-wide set behind a mutex, where it
 * lasts until the process ends or the set is cleared.
 */
#include "mcp_host/project_roots.h"

#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/home_dir.h"
#include "core/text.h"
#include "database/live_sessions.h"
#include "mcp_host/person_question.h"
#include "project_broker/path_guard.h"
#include "sessions/session_edits.h"
#include "startup/app_state.h"

namespace tarnlex::mcp_host {
namespace {

namespace fs = std::filesystem;

// A refused place and what the refusal calls it.
struct Place {
    fs::path path;
    // A view of one of the constants below, so a Place owns no text; a temporary string put here
    // would dangle.
    std::string_view kind;
};

// refused_root tells the data folders apart by comparing this text, so no other kind may use the
// same words.
constexpr std::string_view kDataKind = "Tarnlex 的数据目录";
constexpr std::string_view kHomeKind = "主目录（或包含主目录的目录）";
constexpr std::string_view kSystemKind = "系统目录";
constexpr std::string_view kKeysKind = "密钥目录";
constexpr std::string_view kShellKind = "shell 启动文件";
constexpr std::string_view kAutostartKind = "自启动目录";
constexpr std::string_view kAgentKind = "智能体配置";

// The home folder's files a login or a new shell runs.
constexpr std::string_view kShellStartFiles[] = {".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".profile",
                                                 ".zshrc",  ".zshenv",       ".zprofile",   ".zlogin",      ".zlogout",
                                                 ".xprofile", ".xsessionrc", ".xinitrc",    ".pam_environment"};

// Links resolved as far as the path exists, without a trailing separator.
fs::path canonical_or_given(const fs::path& path) {
    std::error_code ec;
    auto real = fs::weakly_canonical(path, ec);
    if (ec) real = path.lexically_normal();
    // "/work/app/" has an empty last part, so it becomes "/work/app" and equals the form without
    // the separator. The root "/" has no file name either and is kept as it is.
    if (!real.has_filename() && real != real.root_path()) real = real.parent_path();
    return real;
}

// A plain text comparison, so both paths must already be canonical. The separator test keeps
// "/home/al" from covering "/home/alice"; a root of "/" ends with the separator itself and covers
// every absolute path. p[r.size()] is in range, since p starts with r and differs from it.
bool below_or_at(const fs::path& root, const fs::path& path) {
    const std::string& r = root.native();
    const std::string& p = path.native();
    if (p == r) return true;
    return p.starts_with(r) && (r.ends_with('/') || p[r.size()] == '/');
}

std::optional<fs::path> home() {
    auto h = core::home_dir();
    if (!h) return std::nullopt;
    return canonical_or_given(*h);
}

// The configuration folders whose autostart entries, services and shell and agent settings count:
// ~/.config always, as a session started without our environment reads it, and XDG_CONFIG_HOME
// when it names another.
std::vector<fs::path> config_homes(const fs::path& home) {
    std::vector<fs::path> homes = {home / ".config"};
    const char* given = std::getenv("XDG_CONFIG_HOME");
    // Resolved before the comparison, so a value that is ~/.config with a trailing separator does
    // not add the same folder twice.
    if (given && *given && canonical_or_given(given) != homes.front()) homes.push_back(canonical_or_given(given));
    return homes;
}

// Built anew for each check, so a changed environment or tool folder counts at once. The first
// place that matches names the refusal, so the order decides the wording where places overlap.
std::vector<Place> refused_places(const startup::AppState& state) {
    std::vector<Place> places = {{canonical_or_given(state.data_dir), kDataKind},
                                 {canonical_or_given(state.app_data_dir), kDataKind},
                                 {"/proc", kSystemKind},
                                 {"/sys", kSystemKind},
                                 {"/dev", kSystemKind},
                                 {"/etc/xdg/autostart", kAutostartKind}};
    // Unset folders are left out: below_or_at would take an empty root to cover every absolute
    // path, and everything would be refused.
    for (const auto* dir : {&state.tool_dirs.claude, &state.tool_dirs.codex, &state.tool_dirs.gemini, &state.tool_dirs.opencode,
                            &state.tool_dirs.grok, &state.tool_dirs.kimi, &state.tool_dirs.codebuddy, &state.tool_dirs.pi})
        if (!dir->empty()) places.push_back({canonical_or_given(*dir), kAgentKind});
    if (auto h = home()) {
        for (std::string_view keys : {".ssh", ".gnupg"}) places.push_back({*h / keys, kKeysKind});
        for (auto file : kShellStartFiles) places.push_back({*h / file, kShellKind});
        for (std::string_view agent : {".claude", ".claude.json", ".codex", ".gemini", ".grok", ".kimi", ".codebuddy", ".pi"})
            places.push_back({*h / agent, kAgentKind});
        for (const auto& config : config_homes(*h)) {
            places.push_back({config / "fish", kShellKind});
            places.push_back({config / "autostart", kAutostartKind});
            places.push_back({config / "systemd", kAutostartKind});
            places.push_back({config / "opencode", kAgentKind});
        }
    }
    return places;
}

ToolFailure denied(std::string_view kind, const fs::path& where) {
    return ToolFailure{kind::kDenied, fmt::format("拒绝访问{}: {}。项目工具只在用户在 Tarnlex 里用过的项目内读写。", kind, where.native())};
}

// The person's own project folders as stored: recent projects and the projects of their sessions.
std::vector<std::string> known_project_paths(database::Database& db) {
    // A list that cannot be read adds nothing instead of failing the call; the folder then has to
    // be allowed during this run or by the person's answer. Duplicates do no harm, as callers stop
    // at the first match.
    std::vector<std::string> paths;
    if (auto recent = sessions::list_recent_projects(db, "local"))
        for (const auto& p : *recent) paths.push_back(p.path);
    if (auto rows = database::list_live_sessions(db))
        for (const auto& s : *rows)
            if (s.workspace_id == "local" && s.project_path && !s.project_path->empty()) paths.push_back(*s.project_path);
    return paths;
}

struct Allowed {
    std::mutex mutex;
    std::set<fs::path> roots;
};

// Built on first use, and the language makes that first use thread-safe. The set itself is not, so
// take the mutex before touching roots.
Allowed& allowed() {
    static Allowed a;
    return a;
}

// A yes for "/work/app" also covers "/work/app/lib", but not "/work".
bool allowed_this_run(const fs::path& root) {
    auto& a = allowed();
    std::lock_guard lock(a.mutex);
    for (const auto& r : a.roots)
        if (below_or_at(r, root)) return true;
    return false;
}

std::optional<ToolFailure> refused_root(const startup::AppState& state, const fs::path& root) {
    // The arguments run from root to home: "/", "/home" and the home folder itself are refused,
    // while a project below home passes on to the next tests.
    if (auto h = home(); h && below_or_at(root, *h)) return denied(kHomeKind, root);
    for (const auto& place : refused_places(state)) {
        if (below_or_at(place.path, root)) return denied(place.kind, root);
        // A root holding the application's data would reach it through its own files.
        if (place.kind == kDataKind && below_or_at(root, place.path)) return denied(place.kind, root);
    }
    return std::nullopt;
}

// Returns none when the person agrees. Only a yes is stored here, so after a refusal or a timeout
// a later call for the same folder asks again.
std::optional<ToolFailure> ask_for_root(const RpcReq& call, const fs::path& root) {
    PersonQuestion question{kConfirmProjectRootEvent,
                            {{"tool", call.tool},
                             {"projectPath", root.native()},
                             {"callerSessionId", call.caller_session_id ? nlohmann::json(*call.caller_session_id) : nlohmann::json(nullptr)}},
                            call.caller_session_id.value_or("")};
    const auto reply = ask_person(std::move(question), call.abandoned);
    const std::string shown = root.native();
    switch (reply.answer) {
    case PersonAnswer::yes: {
        auto& a = allowed();
        // Locked only after the answer has arrived, so other calls can use the set while this one
        // waits.
        std::lock_guard lock(a.mutex);
        a.roots.insert(root);
        return std::nullopt;
    }
    case PersonAnswer::no:
        return ToolFailure{kind::kDenied, fmt::format("用户在 Tarnlex 窗口里拒绝了打开项目目录 {}", shown)};
    case PersonAnswer::unanswered:
        return ToolFailure{kind::kDenied, fmt::format("等待用户在 Tarnlex 窗口里确认项目目录 {} 超时或调用方已断开", shown)};
    case PersonAnswer::busy:
        return ToolFailure{kind::kDenied, "本会话已有一个等待用户在 Tarnlex 窗口里回答的问题，等它答完再试"};
    case PersonAnswer::crowded:
        return ToolFailure{kind::kDenied, "已有太多等待用户确认的请求，稍后再试"};
    case PersonAnswer::no_page:
        return ToolFailure{kind::kDenied, fmt::format("{} 不是用户在 Tarnlex 里用过的项目，需要用户在窗口里确认，但主窗口未就绪", shown)};
    // Leaves the switch for the kError below; the other answers apart from yes are reported as
    // kDenied.
    case PersonAnswer::failed:
        break;
    }
    return ToolFailure{kind::kError, fmt::format("emit 失败: {}", reply.detail)};
}

}  // namespace

std::expected<fs::path, ToolFailure> allowed_project_root(const startup::AppState& state, const RpcReq& call, const std::string& path) {
    auto resolved = project_broker::resolve_project_root(path);
    // Braces evaluate from left to right, so the message is classified before it is moved out.
    // Swapping the two would classify a moved-from string.
    if (!resolved) return std::unexpected(ToolFailure{project_broker::classify_project_error(resolved.error()), std::move(resolved.error())});
    const fs::path root = std::move(*resolved);
    if (auto refused = refused_root(state, root)) return std::unexpected(*refused);
    // The stored project must pass refused_root as well. Without that, a session once started in
    // the home folder would open every ordinary folder below it without a question.
    for (const auto& stored : known_project_paths(*state.db))
        if (const auto known = canonical_or_given(stored); below_or_at(known, root) && !refused_root(state, known)) return root;
    if (allowed_this_run(root)) return root;
    if (auto refused = ask_for_root(call, root)) return std::unexpected(*refused);
    return root;
}

// Looks one way only: is the target in a refused place? A folder that merely contains one passes,
// so what lies deeper has to be checked as its own target.
std::optional<ToolFailure> refused_target(const startup::AppState& state, const fs::path& target) {
    for (const auto& place : refused_places(state))
        if (below_or_at(place.path, target)) return denied(place.kind, target);
    return std::nullopt;
}

std::optional<std::string> known_project_path(const startup::AppState& state, const std::string& path) {
    // Path calls of the system end at a NUL byte, so such a string could name a different folder
    // from the one it shows. Blank input names no project.
    if (path.find('\0') != std::string::npos || core::trim(path).empty()) return std::nullopt;
    const auto wanted = canonical_or_given(core::trim(path));
    // Matches the project folder itself, not its subfolders, unlike allowed_project_root. The
    // stored spelling is returned, so it can still be used to look up stored rows.
    for (const auto& stored : known_project_paths(*state.db))
        if (stored == path || canonical_or_given(stored) == wanted) return stored;
    return std::nullopt;
}

void forget_allowed_roots() {
    auto& a = allowed();
    std::lock_guard lock(a.mutex);
    a.roots.clear();
}

}  // namespace tarnlex::mcp_host
