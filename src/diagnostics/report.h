#pragma once
// The one-shot self-check the diagnostics page shows and the PATH check: what runs, what the
// page last said, the memory, the end of the logs, the web engine, the browser panels, where each
// agent tool is found. Missing pieces become null, 0, "" or an empty list; nothing here fails.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/browser_failure.h"
#include "platform/webview_runtime.h"

namespace tarnlex::diagnostics {

struct PanelProbe {
    std::string label;
    bool probed = false;
    bool eval_roundtrip_ok = false;
    std::optional<std::string> eval_error;
    bool monitor_installed = false;  // no panel monitor here; the key stays for the page
};

struct BrowserDiagnostics {
    std::string backend = "unknown";
    bool native_capture_supported = false;  // panels are captured through DevTools here
    std::vector<PanelProbe> panels;
    std::vector<BrowserFailure> recent_errors;
};

// Evaluates "1+1" in a panel and answers its result, or the failure's text.
using PanelProber = std::function<std::expected<nlohmann::json, std::string>(const std::string& label)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The panels in byte order, probed one after another while the shared budget lasts; the rest
// are marked as not probed.
std::vector<PanelProbe> probe_panels(std::vector<std::string> labels, const PanelProber& prober, const Clock& clock);

// The figures the caller gathers from the services it holds.
struct ReportInputs {
    std::uint64_t uptime_secs = 0;
    std::uint32_t heartbeat_count = 0;
    std::uint64_t heartbeat_age_secs = 0;
    std::size_t active_pty_count = 0;
    std::uint32_t db_session_count = 0;
    std::uint64_t db_size_bytes = 0;
    std::filesystem::path log_dir;
    BrowserDiagnostics browser;
};

// The report as the page reads it: the caller's figures with what is found here.
struct DiagnosticReport {
    std::string app_version;
    std::string os;
    std::string arch;
    std::optional<std::string> webview2_version;
    std::uint64_t uptime_secs = 0;
    std::uint32_t frontend_heartbeat_count = 0;
    std::uint64_t frontend_heartbeat_age_secs = 0;
    std::size_t active_pty_count = 0;
    std::uint32_t db_session_count = 0;
    std::uint64_t db_size_bytes = 0;
    double memory_usage_percent = 0;
    std::uint64_t total_memory = 0;
    std::uint64_t available_memory = 0;
    std::string recent_startup_log;
    std::string recent_panic_log;
    std::string log_dir;
    BrowserDiagnostics browser;
    platform::WebviewRuntimeState webview_runtime;
    std::vector<std::string> loaded_runtime_modules;
};
nlohmann::ordered_json to_json(const DiagnosticReport& r);

DiagnosticReport collect_diagnostics(ReportInputs inputs);

// The last n lines of a text file, joined with "\n" without a final line end; "" when it cannot
// be read or is not UTF-8 text.
std::string tail_lines(const std::filesystem::path& file, std::size_t n);

// The machine name of uname ("x86_64", "aarch64").
std::string machine_arch();

// The web engine's libraries mapped into this process, in map order, each once.
std::vector<std::string> loaded_web_engine_modules(const std::string& maps_text);

struct ToolProbe {
    std::string id;
    std::string display_name;
    std::string executable;
    std::function<std::optional<std::string>()> detect;  // the version, none when not found
};

struct PathEntry {
    std::string path;
    bool exists = false;
};

struct ToolCheck {
    std::string id, display_name, executable;
    std::optional<std::string> version;
    std::optional<std::string> which_path;
    bool is_installed = false;
    std::optional<std::string> error;  // no check fails on Linux; the key stays for the page
};

struct PathDiagnostics {
    std::string process_path;
    std::string enhanced_path;
    std::vector<PathEntry> path_entries;
    std::string user_shell;
    bool shell_path_ok = false;
    std::optional<std::string> shell_path;
    std::vector<ToolCheck> tool_checks;
    std::string os;
    std::string arch;
};
nlohmann::ordered_json to_json(const PathDiagnostics& d);

// The PATH pieces split at ':' (empty ones dropped) with whether each exists.
std::vector<PathEntry> path_entries(const std::string& path_value);
// Each tool detected (all at once) and searched in the repaired PATH.
std::vector<ToolCheck> check_tools(const std::vector<ToolProbe>& tools, const std::string& enhanced_path);
PathDiagnostics get_path_diagnostics(const std::vector<ToolProbe>& tools);

}  // namespace tarnlex::diagnostics
