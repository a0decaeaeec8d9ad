#pragma once
// The small file logs beside the process log: start-up, forensics, and the log folder rules.
// Each write opens, appends one line and closes; every failure is ignored.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::core {

// The per-user application identifier; data lives in $XDG_DATA_HOME/<identifier>.
inline constexpr std::string_view kIdentifier = "com.vornesk.tauri";
inline constexpr std::string_view kVersion = "6.0.3";

// $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>), or none without a home.
std::optional<std::filesystem::path> app_data_dir();
// $XDG_CACHE_HOME/<identifier> (default ~/.cache/<identifier>), or none without a home.
std::optional<std::filesystem::path> app_cache_dir();
// TARNLEX_LOG_DIR (trimmed), else `logs` in the application data folder, else a private folder of
// this user in the temp folder (`tarnlex-logs-<uid>`, 0700, refused when another user owns it or
// it is a link; then a fresh one of random name): never a name in a shared folder that another
// user could have placed a link at.
std::filesystem::path log_dir();
// log_dir(), with every missing folder of it made 0700 (existing ones keep their mode).
std::filesystem::path ensure_log_dir();
// `disable_gpu.flag` beside the log folder, or none when it has no parent or the log folder is
// the temp folder's private one.
std::optional<std::filesystem::path> gpu_disabled_flag_path();

void startup_log(std::string_view message);
// Appends "[<local time>] <message>" and a line feed to file in one write; failures are ignored.
void append_log_line(const std::filesystem::path& file, std::string_view message);
void forensics_log(std::string_view message);
// Keeps the previous start-up log as tarnlex-startup.prev.log and starts an empty one.
void rotate_startup_log();

// "%Y-%m-%d %H:%M:%S.mmm" in local time.
std::string local_timestamp_ms();

}  // namespace tarnlex::core
