#pragma once
// The hand-over around a tool's own login command, written once. Prepare saves the login in place
// as a profile and then parks it, so the tool logs in from none; finalize saves the login the tool
// made before the parked one goes, so a failed save leaves abort possible. Each tool gives only
// where its login lives: how to read it, how a profile holds it, how it is parked and let go.
// Abort (putting the parked login back) and detect (the login in place) are the tool's own.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api_config/api_profile.h"
#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::tool_config {

// The result of a hand-over's prepare: {silentImported, hadPrevious}.
struct PrepareLogin {
    bool silent_imported = false;
    bool had_previous = false;
};
constexpr auto fields_of(const PrepareLogin*) {
    using R = PrepareLogin;
    return std::tuple{core::field("silentImported", &R::silent_imported),
                      core::field("hadPrevious", &R::had_previous)};
}
nlohmann::ordered_json to_json(const PrepareLogin& result);

struct LoginHandOver {
    using Save = Fallible<api_config::ApiProfile>(const std::optional<std::string>& name, std::string_view login);
    // The login in place, as a profile keeps it; none where there is none.
    std::function<Fallible<std::optional<std::string>>()> current;
    // Whether a stored profile already holds this login.
    std::function<bool(std::string_view login)> held;
    // Saves a login as a profile under the name as typed (none: the name the tool chooses).
    std::function<Save> save;
    // Moves the login in place aside; true when there was one.
    std::function<Fallible<bool>()> park;
    // After finalize saved the new login: the parked one goes where a profile holds it, and the
    // tool's own upkeep. Failures are the tool's to log, as the new login is already saved.
    std::function<void(const api_config::ApiProfile& saved)> settle;
    // Finalize's answer when no login is in place yet.
    std::string no_login;
    // Whether prepare saves a login a profile already holds again (its name and login refreshed).
    bool save_held = true;
};

// Saves the login in place quietly (a failed save only leaves silentImported false: the login is
// parked, not lost), then parks it.
Fallible<PrepareLogin> prepare_login(const LoginHandOver& tool);
// Saves the login in place under the name as typed, then settles.
Fallible<api_config::ApiProfile> finalize_login(const LoginHandOver& tool, const std::optional<std::string>& name);

// A name the user typed, trimmed; none when not given or blank.
std::optional<std::string> given_name(const std::optional<std::string>& name);

// A hand-over backup that must go: deleted when a stored profile holds its login (held), else
// moved beside itself as "<name>.<stamp>" (api_config::backup_stamp) so a login that was never
// saved is not lost.
// Errors are ignored, as a leftover backup must never stop a hand-over.
void retire_backup(const std::filesystem::path& backup, bool held);

}  // namespace tarnlex::tool_config
