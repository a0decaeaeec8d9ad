#include "startup/session_tracker.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "ssh/quote.h"
#include "startup/limits.h"
#include "startup/recorder_script.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::startup {
namespace {

constexpr std::string_view kSessionTrackerLogTarget = "tarnlex_lib";

// The exclusive flock on the tracker's lock file, or none when it stays busy too long.
class TrackerLock {
public:
    explicit TrackerLock(const fs::path& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        auto deadline = std::chrono::steady_clock::now() + limits::kTrackerLockWait;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~TrackerLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    TrackerLock(const TrackerLock&) = delete;
    TrackerLock& operator=(const TrackerLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

bool write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    return static_cast<bool>(out);
}

bool mentions_recorder(const json& group) {
    if (!group.is_object()) return false;
    auto hooks = group.find("hooks");
    if (hooks == group.end() || !hooks->is_array()) return false;
    for (const auto& h : *hooks) {
        if (!h.is_object()) continue;
        auto cmd = h.find("command");
        if (cmd != h.end() && cmd->is_string() && cmd->get<std::string>().find(kRecorderScriptName) != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

std::optional<std::size_t> trim_tracker_log(const fs::path& claude_dir) {
    const fs::path log_path = claude_dir / kTrackerLogName;
    const fs::path trim_path = claude_dir / kTrackerTrimName;
    auto failed = [&] {
        std::error_code ec;
        fs::remove(trim_path, ec);
        core::log::warn(kSessionTrackerLogTarget, "[session-tracker] hook 日志裁剪失败（不影响功能，下次启动再试）");
        return std::nullopt;
    };
    std::error_code ec;
    if (!fs::exists(log_path, ec)) return std::nullopt;
    // Hooks append while we read; the lock keeps their lines from landing in the replaced file.
    TrackerLock lock(claude_dir / kTrackerLockName);
    if (!lock.held()) return failed();
    std::ifstream in(log_path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));
    if (lines.size() <= limits::kTrackerLogMaxLines) return std::nullopt;
    std::string kept;
    for (auto i = lines.size() - limits::kTrackerLogKeepLines; i < lines.size(); ++i) {
        kept += lines[i];
        kept += '\n';
    }
    if (!write_file(trim_path, kept)) return failed();
    fs::rename(trim_path, log_path, ec);
    if (ec) return failed();
    core::log::info(kSessionTrackerLogTarget, "[session-tracker] hook 日志裁剪: {} 行 → {} 行", lines.size(), limits::kTrackerLogKeepLines);
    return lines.size();
}

Fallible<void> append_tracker_line(const fs::path& claude_dir, std::string_view line) {
    // Without the lock (a stuck holder) the line is still appended: losing a binding is worse
    // than the small chance of a trim dropping it.
    TrackerLock lock(claude_dir / kTrackerLockName);
    std::string text(line);
    text += '\n';
    int fd = ::open((claude_dir / kTrackerLogName).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(err)));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

void register_session_hook(const fs::path& claude_dir) {
    const fs::path settings_path = claude_dir / "settings.json";
    json settings = json::object();
    std::error_code ec;
    if (fs::exists(settings_path, ec)) {
        auto text = core::read_file(settings_path);
        if (!text) {
            core::log::warn(kSessionTrackerLogTarget, "[session-tracker] 读 settings.json 失败: {}", text.error().message());
            return;
        }
        settings = core::parse_json(*text);
        if (settings.is_discarded() || !settings.is_object()) {
            core::log::warn(kSessionTrackerLogTarget, "[session-tracker] settings.json 不是合法 JSON 对象，跳过注册 hook");
            return;
        }
    }
    if (!settings["hooks"].is_object()) settings["hooks"] = json::object();
    auto& session_start = settings["hooks"]["SessionStart"];
    if (!session_start.is_array()) session_start = json::array();
    for (const auto& group : session_start)
        if (mentions_recorder(group)) return;
    const fs::path script = claude_dir / kRecorderScriptName;
    session_start.push_back(
        {{"hooks", json::array({{{"type", "command"}, {"command", "node " + ssh::shell_quote(script.string())}}})}});
    auto written = core::write_json_atomic(settings_path, settings);
    if (!written) {
        core::log::warn(kSessionTrackerLogTarget, "[session-tracker] 写 settings.json 失败: {}", written.error());
        return;
    }
    core::log::info(kSessionTrackerLogTarget, "[session-tracker] 已注册 Claude SessionStart hook → {}", settings_path.string());
}

void install_session_tracker(const fs::path& claude_dir) {
    std::error_code ec;
    fs::create_directories(claude_dir, ec);
    if (ec) {
        core::log::warn(kSessionTrackerLogTarget, "[session-tracker] 创建 config 目录失败: {}", ec.message());
        return;
    }
    trim_tracker_log(claude_dir);
    if (!write_file(claude_dir / kRecorderScriptName, recorder_script())) {
        core::log::warn(kSessionTrackerLogTarget, "[session-tracker] 写 recorder 脚本失败: {}", std::strerror(errno));
        return;
    }
    register_session_hook(claude_dir);
}

}  // namespace tarnlex::startup
