/*
 * Installs the session recorder script in a configuration folder and, when allowed, registers it
 * as a SessionStart hook in settings.json. install_session_tracker is the way in: it makes the
 * folder, trims the log, writes the script and only then calls register_session_hook. Each failure
 * is logged and ends the work, without an error for the caller.
 */
#include "startup/session_tracker.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "ssh/quote.h"
#include "startup/recorder_script.h"
#include "transcripts/tracker_file.h"

namespace fs = std::filesystem;

namespace tarnlex::startup {
namespace {

// settings.json is Claude Code's: its keys stay in the order it keeps them.
using Document = nlohmann::ordered_json;

constexpr std::string_view kSessionTrackerLogTarget = "tarnlex_lib";

bool write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing forces buffered bytes out now, so that a failed write shows in the stream state
    // returned below.
    out.flush();
    return static_cast<bool>(out);
}

bool mentions_recorder(const Document& group) {
    if (!group.is_object()) return false;
    auto hooks = group.find("hooks");
    if (hooks == group.end() || !hooks->is_array()) return false;
    for (const auto& h : *hooks) {
        if (!h.is_object()) continue;
        auto cmd = h.find("command");
        // Matching the bare file name anywhere in the command also finds an entry with another
        // folder or other quoting, which prevents a second registration.
        if (cmd != h.end() && cmd->is_string() && cmd->get<std::string>().find(kRecorderScriptName) != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

void register_session_hook(const fs::path& claude_dir) {
    const fs::path settings_path = claude_dir / "settings.json";
    Document settings = Document::object();
    std::error_code ec;
    if (fs::exists(settings_path, ec)) {
        auto text = core::read_file(settings_path);
        if (!text) {
            core::log::warn(kSessionTrackerLogTarget, "[session-tracker] 读 settings.json 失败: {}", text.error().message());
            return;
        }
        settings = core::parse_ordered_json(*text);
        // Settings that do not parse to an object are left untouched, because writing back would
        // replace the user's file with little more than this hook.
        if (settings.is_discarded() || !settings.is_object()) {
            core::log::warn(kSessionTrackerLogTarget, "[session-tracker] settings.json 不是合法 JSON 对象，跳过注册 hook");
            return;
        }
    }
    // operator[] creates a missing key as null, which fails the type test and is replaced by an
    // empty container; the same holds for SessionStart below.
    if (!settings["hooks"].is_object()) settings["hooks"] = Document::object();
    auto& session_start = settings["hooks"]["SessionStart"];
    if (!session_start.is_array()) session_start = Document::array();
    for (const auto& group : session_start)
        if (mentions_recorder(group)) return;
    const fs::path script = claude_dir / kRecorderScriptName;
    // Appends a group of the form {"hooks": [{"type": "command", "command": "node <quoted
    // path>"}]} after the existing ones. Quoting keeps a folder name with spaces as one shell
    // argument.
    session_start.push_back(
        {{"hooks", Document::array({{{"type", "command"}, {"command", "node " + ssh::shell_quote(script.string())}}})}});
    auto written = core::write_json_atomic(settings_path, settings);
    if (!written) {
        core::log::warn(kSessionTrackerLogTarget, "[session-tracker] 写 settings.json 失败: {}", written.error());
        return;
    }
    core::log::info(kSessionTrackerLogTarget, "[session-tracker] 已注册 Claude SessionStart hook → {}", settings_path.string());
}

void install_session_tracker(const fs::path& claude_dir, bool register_hook) {
    const fs::path script = claude_dir / kRecorderScriptName;
    std::error_code ec;
    // Before the user allowed the hook nothing is created in Claude Code's folder; a script an
    // earlier start left there is kept current, as a hook may still run it.
    if (!register_hook && !fs::exists(script, ec)) return;
    fs::create_directories(claude_dir, ec);
    if (ec) {
        core::log::warn(kSessionTrackerLogTarget, "[session-tracker] 创建 config 目录失败: {}", ec.message());
        return;
    }
    transcripts::claude_session_tracker::trim_tracker_log(claude_dir);
    if (!write_file(script, recorder_script())) {
        core::log::warn(kSessionTrackerLogTarget, "[session-tracker] 写 recorder 脚本失败: {}", std::strerror(errno));
        return;
    }
    // Registration comes last so that settings.json is not given a hook whose script could not be
    // written.
    if (register_hook) register_session_hook(claude_dir);
}

}  // namespace tarnlex::startup
