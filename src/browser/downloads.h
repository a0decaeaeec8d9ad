#pragma once
// Files reaching the disk: downloads a page starts (each route's browser saves into a private
// staging folder; a finished file moves to a numbered name in the download folder, announced
// with `browser://download`), and `browser_download`, which fetches a URL or an element's link
// itself with the page's cookies, user agent and address.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "browser/cdp_pipe.h"
#include "browser/route_plan.h"
#include "core/error.h"
#include "platform/window.h"

namespace tarnlex::browser {

inline constexpr std::string_view kDownloadEvent = "browser://download";

struct DownloadRequest {
    std::optional<std::string> selector, url, dir;
    std::optional<std::uint64_t> timeout_ms;
};
Fallible<nlohmann::json> download(const std::string& label, const DownloadRequest& request);

// Starts, once per running browser, the watcher of the downloads its pages start.
void watch_downloads(Route route, const std::shared_ptr<CdpPipe>& pipe);
// The watcher's two halves, shared by the tabs' browsers and the application's own windows. A
// download a page asked for: its numbered place in the download folder, announced as started.
std::filesystem::path download_requested(const std::string& label, const std::string& url, const std::string& proposed);
// Its end: the path written (empty when it failed), announced as finished.
void download_finished(const std::string& label, const std::string& url, const std::string& path, bool success);
// Both as the download hooks of the window with that label (the local preview windows).
platform::DownloadHooks window_download_hooks(const std::string& label);
// Where page downloads land (tests); none: the user's download folder, then the fallbacks.
void set_download_folder(std::optional<std::filesystem::path> folder);

std::string sanitize_file_name(std::string_view text);
// The name from a proposed path's last component, else the URL's last segment, else the fallback.
std::string download_file_name(std::string_view proposed_path, std::string_view url);
// folder/name when free, else "stem (n).ext" for the first free n up to 1000.
std::filesystem::path numbered_target(const std::filesystem::path& folder, const std::string& name);
// The filename= of a Content-Disposition header, sanitised; none when it names none.
std::optional<std::string> disposition_file_name(std::string_view header);
std::chrono::milliseconds download_limit(std::optional<std::uint64_t> timeout_ms);
// XDG_DOWNLOAD_DIR of the user's user-dirs.dirs; none when it names none.
std::optional<std::filesystem::path> xdg_download_dir();

}  // namespace tarnlex::browser
