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

constexpr auto fields_of(const PanelProbe*) {
    using P = PanelProbe;
    return std::tuple{core::field("label", &P::label), core::field("probed", &P::probed),
                      core::field("eval_roundtrip_ok", &P::eval_roundtrip_ok), core::field("eval_error", &P::eval_error),
                      core::field("monitor_installed", &P::monitor_installed)};
}
constexpr auto fields_of(const BrowserFailure*) {
    using F = BrowserFailure;
    return std::tuple{core::field("tool", &F::tool), core::field("kind", &F::kind), core::field("message", &F::message),
                      core::field("label", &F::label), core::field("at_uptime_secs", &F::at_uptime_secs)};
}
constexpr auto fields_of(const BrowserDiagnostics*) {
    using B = BrowserDiagnostics;
    return std::tuple{core::field("backend", &B::backend), core::field("native_capture_supported", &B::native_capture_supported),
                      core::field("panels", &B::panels), core::field("recent_errors", &B::recent_errors)};
}
constexpr auto fields_of(const DiagnosticReport*) {
    using R = DiagnosticReport;
    return std::tuple{core::field("app_version", &R::app_version),
                      core::field("os", &R::os),
                      core::field("arch", &R::arch),
                      core::field("webview2_version", &R::webview2_version),
                      core::field("uptime_secs", &R::uptime_secs),
                      core::field("frontend_heartbeat_count", &R::frontend_heartbeat_count),
                      core::field("frontend_heartbeat_age_secs", &R::frontend_heartbeat_age_secs),
                      core::field("active_pty_count", &R::active_pty_count),
                      core::field("db_session_count", &R::db_session_count),
                      core::field("db_size_bytes", &R::db_size_bytes),
                      core::field("memory_usage_percent", &R::memory_usage_percent),
                      core::field("total_memory", &R::total_memory),
                      core::field("available_memory", &R::available_memory),
                      core::field("recent_startup_log", &R::recent_startup_log),
                      core::field("recent_panic_log", &R::recent_panic_log),
                      core::field("log_dir", &R::log_dir),
                      core::field("browser", &R::browser),
                      core::field("webview_runtime", &R::webview_runtime),
                      core::field("loaded_runtime_modules", &R::loaded_runtime_modules)};
}
core::RecordType record_type(const DiagnosticReport*) { return core::record_type_of<DiagnosticReport>("DiagnosticReport"); }
nlohmann::ordered_json to_json(const DiagnosticReport& r) { return core::record_json(r); }

DiagnosticReport collect_diagnostics(ReportInputs inputs) {
    DiagnosticReport r;
    r.uptime_secs = inputs.uptime_secs;
    r.frontend_heartbeat_count = inputs.heartbeat_count;
    r.frontend_heartbeat_age_secs = inputs.heartbeat_age_secs;
    r.active_pty_count = inputs.active_pty_count;
    r.db_session_count = inputs.db_session_count;
    r.db_size_bytes = inputs.db_size_bytes;
    r.log_dir = inputs.log_dir.string();
    r.browser = std::move(inputs.browser);
    r.app_version = std::string(core::kVersion);
    r.os = "linux";
    r.arch = machine_arch();
    r.webview2_version = platform::installed_webview_version();
    const auto memory = memory_reclaim::get_memory_info();
    r.memory_usage_percent = memory.usage_percent;
    r.total_memory = memory.total_memory;
    r.available_memory = memory.available_memory;
    r.recent_startup_log = tail_lines(inputs.log_dir / "tarnlex-startup.log", limits::kStartupTailLines);
    r.recent_panic_log = tail_lines(inputs.log_dir / "tarnlex-panic.log", limits::kPanicTailLines);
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
