/*
 * Turns keys, tool ids, titles and paths into the strings that the tray displays. label searches a
 * constant table and picks the column by locale, and menu_title uses it for the word before the
 * instance number. The two slot functions first tidy their input, then pass it through cut with
 * the bounds from limits.h. Nothing here keeps changing state, so the calls need no order.
 */
#include "tray/labels.h"

#include <fmt/format.h>
#include <optional>
#include <utility>

#include "core/agent_tools.h"
#include "core/text.h"
#include "tray/limits.h"

namespace tarnlex::tray {
namespace {

struct LabelRow {
    std::string_view key, zh, en;
};

constexpr LabelRow kLabels[] = {
    {"show_window", "显示窗口", "Show Window"},
    {"hide_window", "隐藏窗口", "Hide Window"},
    {"new_session", "新建会话…", "New Session…"},
    {"recent_sessions_submenu", "最近会话", "Recent Sessions"},
    {"no_recent_sessions", "（暂无会话）", "(No recent sessions)"},
    {"recent_projects_submenu", "最近项目（工作区）", "Recent Projects (Workspace)"},
    {"no_recent_projects", "（暂无项目）", "(No recent projects)"},
    {"switch_provider_submenu", "切换 Provider", "Switch Provider"},
    {"remote_submenu", "远程访问", "Remote Access"},
    {"remote_status_running", "状态：运行中", "Status: Running"},
    {"remote_status_stopped", "状态：已停止", "Status: Stopped"},
    {"remote_start", "启动远程访问…", "Start Remote Access…"},
    {"remote_copy_url", "复制访问 URL", "Copy Access URL"},
    {"remote_show_qr", "显示二维码", "Show QR Code"},
    {"remote_emergency_stop", "紧急停止远程访问", "Emergency Stop Remote"},
    {"open_settings", "打开设置", "Open Settings"},
    {"check_update", "检查更新", "Check for Updates"},
    {"open_data_dir", "打开数据目录", "Open Data Directory"},
    {"open_log_dir", "打开日志目录", "Open Log Directory"},
    {"restart_app", "重启应用", "Restart"},
    {"quit", "退出", "Quit"},
    {"instance", "实例", "Instance"},
    {"not_installed_suffix", "（未安装）", " (not installed)"},
};

// The first keep characters and "…" when text has cut_at characters or more.
std::string cut(std::string text, std::size_t cut_at, std::size_t keep) {
    // The two limits differ by two, so no text is cut just to save one character: with 37 and 35,
    // a title of 36 characters stays whole and one of 37 becomes 35 plus the ellipsis.
    if (core::utf8_length(text) < cut_at) return text;
    return std::string(core::utf8_prefix(text, keep)) + "…";
}

}  // namespace

std::string label(std::string_view key, std::string_view locale) {
    bool zh = core::ascii_lower(locale).starts_with("zh");
    for (const auto& row : kLabels)
        if (row.key == key) return std::string(zh ? row.zh : row.en);
    return std::string(key);
}

std::string_view provider_display_names(std::string_view tool_id) {
    if (const auto* tool = core::find_agent_tool(tool_id)) return tool->display_name;
    return "Unknown";
}

std::string menu_title(std::string_view version, const std::optional<unsigned>& instance, std::string_view locale) {
    if (!instance) return fmt::format("Tarnlex v{}", version);
    return fmt::format("Tarnlex v{} · {} {}", version, label("instance", locale), *instance);
}

// Takes no locale, so the text is the same whichever language the menu uses.
std::string tooltip_text(const std::optional<unsigned>& instance) {
    if (!instance) return "Tarnlex [主实例]";
    return fmt::format("Tarnlex [实例 {}]", *instance);
}

std::string session_slot_text(std::string_view title) {
    std::string trimmed = core::trim_unicode(title);
    // Tested after trimming, so a title made only of whitespace also counts as untitled.
    if (trimmed.empty()) return "(untitled)";
    return cut(std::move(trimmed), limits::kSessionTitleCutAt, limits::kSessionTitleKeep);
}

std::string project_slot_text(std::string_view name, std::string_view path) {
    std::string p(path);
    // Backslashes become slashes in the copy, so one search handles both path styles.
    for (char& c : p)
        if (c == '\\') c = '/';
    std::optional<std::string> parent;
    // Takes the component before the last slash: "/srv/work/app" gives "/srv/work" and then
    // "work". A path without a slash has no parent, and "/app" gives an empty one, which is
    // treated below as none.
    if (auto last = p.rfind('/'); last != std::string::npos) {
        std::string_view before = std::string_view(p).substr(0, last);
        auto prev = before.rfind('/');
        parent = std::string(prev == std::string_view::npos ? before : before.substr(prev + 1));
    }
    std::string text = parent && !parent->empty() ? fmt::format("{}  ·  …/{}", name, *parent) : std::string(name);
    // The limit covers the joined text, so a long name can push the parent out entirely.
    return cut(std::move(text), limits::kProjectTextCutAt, limits::kProjectTextKeep);
}

}  // namespace tarnlex::tray
