#pragma once
// The artifact and claude.ai-connector switches of the local settings.json, and the one-time
// behaviour notice that invites the user to review them.
#include <nlohmann/json.hpp>
#include <string>

#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::claude_settings {

inline constexpr std::string_view kBehaviorNoticeVersion = "1";
inline constexpr std::string_view kBehaviorNoticeSetting = "claudeBehaviorNotice.dismissedVersion";

struct ArtifactPolicy {
    bool enabled = true;
    std::string source;  // "default", "userSettings", "legacyUserSettings", "envVar"
    bool writable = true;
    std::string settings_path;
};
constexpr auto fields_of(const ArtifactPolicy*) {
    using R = ArtifactPolicy;
    return std::tuple{core::field("enabled", &R::enabled), core::field("source", &R::source),
                      core::field("writable", &R::writable), core::field("settingsPath", &R::settings_path)};
}

struct ConnectorsPolicy {
    bool enabled = true;
    std::string source;  // "default", "userSettings"
    bool env_gate_present = false;
    std::string settings_path;
};
constexpr auto fields_of(const ConnectorsPolicy*) {
    using R = ConnectorsPolicy;
    return std::tuple{core::field("enabled", &R::enabled), core::field("source", &R::source),
                      core::field("envGatePresent", &R::env_gate_present),
                      core::field("settingsPath", &R::settings_path)};
}

struct BehaviorNotice {
    bool should_prompt = false;
    std::string version{kBehaviorNoticeVersion};
};
constexpr auto fields_of(const BehaviorNotice*) {
    using R = BehaviorNotice;
    return std::tuple{core::field("shouldPrompt", &R::should_prompt), core::field("version", &R::version)};
}

nlohmann::ordered_json to_json(const ArtifactPolicy& policy);
nlohmann::ordered_json to_json(const ConnectorsPolicy& policy);
nlohmann::ordered_json to_json(const BehaviorNotice& notice);

// CLAUDE_CODE_DISABLE_ARTIFACT (other than blank, "0" or "false") decides before the file is read.
Fallible<ArtifactPolicy> artifact_policy();
// ENABLE_CLAUDEAI_MCP_SERVERS is only reported, with any value.
Fallible<ConnectorsPolicy> connectors_policy();

// Remove the legacy key and write enableArtifact (false, or removed), then answer afresh.
Fallible<ArtifactPolicy> set_artifact_policy(bool allow);
// disableClaudeAiConnectors true, or removed; then answer afresh.
Fallible<ConnectorsPolicy> set_connectors_policy(bool allow);

// Prompts only while every switch is at its default, the guard is not installed and this
// version was not dismissed; never fails (db may be null: nothing dismissed).
BehaviorNotice behavior_notice(database::Database* db);
Fallible<void> dismiss_behavior_notice(database::Database& db, const std::string& version);

}  // namespace tarnlex::claude_settings
