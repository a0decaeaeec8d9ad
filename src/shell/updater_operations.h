#pragma once
// The shell's updater facility: its settings handed to the updater at start, the check
// (`plugin:updater|check`, answered off the main thread) and the release of a kept update
// (`plugin:resources|close`).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/uri_schemes.h"
#include "shell/context.h"
#include "updater/release.h"

namespace tarnlex::shell {

// The setting that replaces the built endpoints (a JSON array of URLs): mirrors, tests.
inline constexpr std::string_view kUpdaterEndpointsSetting = "updater.endpoints";

// The context's updater settings; endpoints_setting, when it holds a non-empty JSON array of
// texts, replaces the endpoints. The key stays the built one.
updater::UpdaterConfig updater_config(const ApplicationContext& ctx, const std::optional<std::string>& endpoints_setting);

// Runs the check on a thread of its own and answers reply from there: null when there is no
// newer version, else the kept update.
void answer_updater_check(const ApplicationContext& ctx, platform::IpcReply reply);

// Releases the resource named by the argument "rid".
Fallible<nlohmann::json> close_resource(const nlohmann::json& args);

}  // namespace tarnlex::shell
