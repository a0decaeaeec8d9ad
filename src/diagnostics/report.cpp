#include "diagnostics/report.h"

#include <algorithm>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "core/child_process.h"
#include "core/file_logs.h"
#include "core/path_env.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "diagnostics/limits.h"
#include "memory_reclaim/commit.h"

namespace tarnlex::diagnostics {
namespace fs = std::filesystem;
namespace {

nlohmann::ordered_json opt(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::vector<PanelProbe> probe_panels(std::vector<std::string> labels, const PanelProber& prober, const Clock& clock) {
    std::sort(labels.begin(), labels.end());
    const auto deadline = clock() + limits::kProbeBudget;
    std::vector<PanelProbe> out;
    for (auto& label : labels) {
        PanelProbe p;
        p.label = std::move(label);
        if (clock() >= deadline) {
            p.eval_error = core::say("diagnostics.probe_not_run", "未探测：自检总预算已用尽（多半是前面的面板卡住了）");
        } else {
            p.probed = true;
            auto answer = prober(p.label);
            if (!answer) p.eval_error = std::string(core::utf8_prefix(answer.error(), limits::kProbeErrorChars));
            else p.eval_roundtrip_ok = answer->is_number() && *answer == 2;
        }
        out.push_back(std::move(p));
    }
    return out;
}

std::string tail_lines(const fs::path& file, std::size_t n) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::size_t>(st.st_size);
        const std::size_t from = size > limits::kTailReadBytes ? size - limits::kTailReadBytes : 0;
        text.resize(size - from);
        ssize_t got = ::pread(fd, text.data(), text.size(), static_cast<off_t>(from));
        text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        // A cut into the middle of a line (or of a character) drops that first line.
        if (from > 0) {
            auto nl = text.find('\n');
            text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
        }
    }
    ::close(fd);
    if (!core::is_valid_utf8(text)) return "";
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    std::string out;
    const std::size_t first = lines.size() > n ? lines.size() - n : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string machine_arch() {
    struct utsname u {};
    return ::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
}

std::vector<std::string> loaded_web_engine_modules(const std::string& maps) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < maps.size()) {
        auto end = maps.find('\n', at);
        if (end == std::string::npos) end = maps.size();
        std::string_view line(maps.data() + at, end - at);
        at = end + 1;
        auto slash = line.find('/');
        if (slash == std::string_view::npos) continue;
        std::string path(line.substr(slash));
        if (path.find("libwebkit2gtk") == std::string::npos && path.find("libjavascriptcoregtk") == std::string::npos)
            continue;
        if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
    }
    return out;
}

void to_json(nlohmann::ordered_json& j, const DiagnosticReport& r) {
    nlohmann::ordered_json panels = nlohmann::ordered_json::array();
    for (const auto& p : r.in.browser.panels)
        panels.push_back({{"label", p.label},
                          {"probed", p.probed},
                          {"eval_roundtrip_ok", p.eval_roundtrip_ok},
                          {"eval_error", opt(p.eval_error)},
                          {"monitor_installed", false}});
    j = {{"app_version", r.app_version},
         {"os", r.os},
         {"arch", r.arch},
         {"webview2_version", opt(r.webview2_version)},
         {"uptime_secs", r.in.uptime_secs},
         {"frontend_heartbeat_count", r.in.heartbeat_count},
         {"frontend_heartbeat_age_secs", r.in.heartbeat_age_secs},
         {"active_pty_count", r.in.active_pty_count},
         {"db_session_count", r.in.db_session_count},
         {"db_size_bytes", r.in.db_size_bytes},
         {"memory_usage_percent", r.memory_usage_percent},
         {"total_memory", r.total_memory},
         {"available_memory", r.available_memory},
         {"recent_startup_log", r.recent_startup_log},
         {"recent_panic_log", r.recent_panic_log},
         {"log_dir", r.in.log_dir.string()},
         {"browser",
          {{"backend", r.in.browser.backend},
           {"native_capture_supported", false},
           {"panels", std::move(panels)},
           {"recent_errors", r.in.browser.recent_errors}}},
         {"webview_runtime", r.webview_runtime},
         {"loaded_runtime_modules", r.loaded_runtime_modules}};
}

DiagnosticReport collect_diagnostics(ReportInputs inputs) {
    DiagnosticReport r;
    r.in = std::move(inputs);
    r.app_version = std::string(core::kVersion);
    r.os = "linux";
    r.arch = machine_arch();
    r.webview2_version = platform::installed_webview_version();
    const auto memory = memory_reclaim::get_memory_info();
    r.memory_usage_percent = memory.usage_percent;
    r.total_memory = memory.total_memory;
    r.available_memory = memory.available_memory;
    r.recent_startup_log = tail_lines(r.in.log_dir / "tarnlex-startup.log", limits::kStartupTailLines);
    r.recent_panic_log = tail_lines(r.in.log_dir / "tarnlex-panic.log", limits::kPanicTailLines);
    r.webview_runtime = platform::webview_runtime_state();
    std::string maps;
    if (int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC); fd >= 0) {
        char buf[8192];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) maps.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
    }
    r.loaded_runtime_modules = loaded_web_engine_modules(maps);
    return r;
}

std::vector<PathEntry> path_entries(const std::string& path_value) {
    std::vector<PathEntry> out;
    std::size_t at = 0;
    while (at <= path_value.size()) {
        auto end = path_value.find(':', at);
        if (end == std::string::npos) end = path_value.size();
        std::string piece = path_value.substr(at, end - at);
        at = end + 1;
        if (piece.empty()) continue;
        std::error_code ec;
        bool exists = fs::exists(piece, ec);
        out.push_back({std::move(piece), exists});
    }
    return out;
}

std::vector<ToolCheck> check_tools(const std::vector<ToolProbe>& tools, const std::string& enhanced_path) {
    std::vector<std::future<std::optional<std::string>>> versions;
    for (const auto& tool : tools) versions.push_back(std::async(std::launch::async, tool.detect));
    std::vector<ToolCheck> out;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        ToolCheck c{tools[i].id, tools[i].display_name, tools[i].executable, versions[i].get(), std::nullopt, false};
        if (auto found = core::find_in_path(tools[i].executable, enhanced_path)) c.which_path = found->string();
        c.is_installed = c.version.has_value() || c.which_path.has_value();
        out.push_back(std::move(c));
    }
    return out;
}

constexpr auto fields_of(const PathEntry*) {
    return std::tuple{core::field("path", &PathEntry::path), core::field("exists", &PathEntry::exists)};
}
constexpr auto fields_of(const ToolCheck*) {
    using C = ToolCheck;
    return std::tuple{core::field("id", &C::id),
                      core::field("display_name", &C::display_name),
                      core::field("executable", &C::executable),
                      core::field("version", &C::version),
                      core::field("which_path", &C::which_path),
                      core::field("is_installed", &C::is_installed),
                      core::field("error", &C::error)};
}
constexpr auto fields_of(const PathDiagnostics*) {
    using D = PathDiagnostics;
    return std::tuple{core::field("process_path", &D::process_path), core::field("enhanced_path", &D::enhanced_path),
                      core::field("path_entries", &D::path_entries), core::field("user_shell", &D::user_shell),
                      core::field("shell_path_ok", &D::shell_path_ok), core::field("shell_path", &D::shell_path),
                      core::field("tool_checks", &D::tool_checks),   core::field("os", &D::os),
                      core::field("arch", &D::arch)};
}
core::RecordType record_type(const PathDiagnostics*) { return core::record_type_of<PathDiagnostics>("PathDiagnostics"); }
nlohmann::ordered_json to_json(const PathDiagnostics& d) { return core::record_json(d); }

PathDiagnostics get_path_diagnostics(const std::vector<ToolProbe>& tools) {
    PathDiagnostics d;
    const char* path = std::getenv("PATH");
    d.process_path = path ? core::lossy_utf8(path) : "";
    d.enhanced_path = core::fix_path_env();
    const char* shell = std::getenv("SHELL");
    d.user_shell = shell && *shell ? shell : "unknown";
    d.path_entries = path_entries(d.process_path);
    // The login shell's PATH is what tools started from a terminal see.
    if (auto login = core::login_shell_path(); !login.empty()) d.shell_path = login;
    d.shell_path_ok = d.shell_path.has_value();
    d.tool_checks = check_tools(tools, d.enhanced_path);
    d.os = "linux";
    d.arch = machine_arch();
    return d;
}

}  // namespace tarnlex::diagnostics
