#pragma once
// Whether a tab should open as a phone: the per-site remembered choice (setting
// "browser.deviceModePrefs"), a first guess before the page loads (remembered choice, the owner
// session's project, the host name) and the detection that probes a loaded page.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "database/database.h"

namespace tarnlex::browser {

inline constexpr std::string_view kDevicePrefsSetting = "browser.deviceModePrefs";
inline constexpr std::string_view kDeviceAutoAppliedEvent = "browser://device-auto-applied";

// The site of a URL: scheme "://" host[":" port] for http(s) (default port dropped), "file://"
// and the file's folder for file URLs; none for anything else or text that is no URL.
std::optional<std::string> pref_key(std::string_view url);

// Where the guesses read from: the settings database and the project folder of a session.
struct DeviceGuessSources {
    std::shared_ptr<database::Database> db;
    std::function<std::optional<std::filesystem::path>(const std::string& session_id)> project_of;
};
void set_device_guess_sources(DeviceGuessSources sources);

// The device word remembered for a site key, as stored (readers trim and lower-case it).
std::optional<std::string> device_pref_for(database::Database& db, std::string_view key);
// Stores (or, for a blank device, removes) the site's choice; a URL without a site is no error.
Fallible<void> set_device_pref(const std::string& url, const std::string& device);

// The reason a project looks like a mobile web app, none when it does not.
std::optional<std::string> mobile_project_reason(const std::filesystem::path& project);

// Before a page loads: decides for a device (stored as the tab's mode) and answers the reason.
std::optional<std::string> mobile_first_guess(const std::string& label, const std::string& url,
                                              const std::optional<std::string>& owner_session_id);

// After a view is made: probes the page up to five times and switches it to a phone when it
// scores 5 or more; returns when it has decided. start_ runs it in the background.
void mobile_autodetect(const std::string& label);
void start_mobile_autodetect(const std::string& label);
// The pause before each probe (1.5 s; tests shorten it).
void set_autodetect_pause(std::chrono::milliseconds pause);
// The in-page scoring script: {score, why, ready}.
std::string_view mobile_score_script();

}  // namespace tarnlex::browser
