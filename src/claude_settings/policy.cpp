/*
 * Works out two on/off switches from the environment and the local settings file, changes them
 * there, and decides whether to invite the user to look at them. Each getter starts from the
 * default and overrides it when a source says otherwise, naming that source. The setters edit the
 * file through one shared read-change-write helper and then call the getter, so the answer shows
 * what holds after the write. The notice builds on the same getters and on a dismissed version
 * kept in the database.
 */
#include "claude_settings/policy.h"

#include <cstdlib>

#include "claude_settings/danger_guard.h"
#include "claude_settings/settings_document.h"
#include "core/json_utils.h"
#include "core/record_type_of.h"
#include "core/text.h"
#include "database/database.h"
#include "database/settings.h"
#include "workspace/tool_paths.h"
#include "workspace/workspace_fs.h"

namespace fs = std::filesystem;

namespace tarnlex::claude_settings {
namespace {

// " FALSE " is trimmed and lower-cased and so does not disable, while "no" does. A value that is
// not valid UTF-8 counts as unset.
bool artifact_env_disables() {
    const char* raw = std::getenv("CLAUDE_CODE_DISABLE_ARTIFACT");
    if (!raw || !core::is_valid_utf8(raw)) return false;
    std::string value = core::ascii_lower(core::trim_unicode(raw));
    return !value.empty() && value != "0" && value != "false";
}

// Strict about the type: the string "false" or the number 0 is no match and leaves the default in
// place.
bool member_is(const json& doc, const char* key, bool value) {
    if (!doc.is_object()) return false;
    auto it = doc.find(key);
    return it != doc.end() && it->is_boolean() && it->get<bool>() == value;
}

// Read, refuse a non-object, change, write atomically.
template <class Change>
Fallible<void> change_settings(Change change) {
    fs::path path = TRY(workspace::claude_settings_path());
    json doc = TRY(read_settings_object(path));
    change(doc);
    return core::write_json_atomic(path, doc);
}

}  // namespace

nlohmann::ordered_json to_json(const ArtifactPolicy& p) { return core::record_json(p); }
core::RecordType record_type(const ArtifactPolicy*) { return core::record_type_of<ArtifactPolicy>("ArtifactPolicy"); }

nlohmann::ordered_json to_json(const ConnectorsPolicy& p) { return core::record_json(p); }
core::RecordType record_type(const ConnectorsPolicy*) { return core::record_type_of<ConnectorsPolicy>("ConnectorsPolicy"); }

nlohmann::ordered_json to_json(const BehaviorNotice& n) { return core::record_json(n); }
core::RecordType record_type(const BehaviorNotice*) { return core::record_type_of<BehaviorNotice>("BehaviorNotice"); }

Fallible<ArtifactPolicy> artifact_policy() {
    fs::path path = TRY(workspace::claude_settings_path());
    ArtifactPolicy policy{true, "default", true, path.string()};
    // Returns before the file is read, so an unreadable settings file cannot turn this answer into
    // an error.
    if (artifact_env_disables()) {
        policy.enabled = false;
        policy.source = "envVar";
        policy.writable = false;
        return policy;
    }
    json doc = TRY(workspace::read_json_or_empty(path));
    if (member_is(doc, "enableArtifact", false)) {
        policy.enabled = false;
        policy.source = "userSettings";
    } else if (member_is(doc, "disableArtifact", true)) {
        policy.enabled = false;
        policy.source = "legacyUserSettings";
    }
    return policy;
}

Fallible<ConnectorsPolicy> connectors_policy() {
    fs::path path = TRY(workspace::claude_settings_path());
    ConnectorsPolicy policy{true, "default", std::getenv("ENABLE_CLAUDEAI_MCP_SERVERS") != nullptr, path.string()};
    json doc = TRY(workspace::read_json_or_empty(path));
    if (member_is(doc, "disableClaudeAiConnectors", true)) {
        policy.enabled = false;
        policy.source = "userSettings";
    }
    return policy;
}

Fallible<ArtifactPolicy> set_artifact_policy(bool allow) {
    TRY(change_settings([allow](json& doc) {
        // The legacy key goes in both cases: left at true, it would keep artifact_policy() at
        // disabled after the user allowed artifacts.
        doc.erase("disableArtifact");
        if (allow) doc.erase("enableArtifact");
        else doc["enableArtifact"] = false;
    }));
    // With the environment variable set this still reports disabled, whatever was just written.
    return artifact_policy();
}

Fallible<ConnectorsPolicy> set_connectors_policy(bool allow) {
    TRY(change_settings([allow](json& doc) {
        if (allow) doc.erase("disableClaudeAiConnectors");
        else doc["disableClaudeAiConnectors"] = true;
    }));
    return connectors_policy();
}

BehaviorNotice behavior_notice(database::Database* db) {
    BehaviorNotice quiet;
    auto artifacts = artifact_policy();
    auto connectors = connectors_policy();
    // A policy that cannot be read keeps the notice quiet.
    if (!artifacts || !connectors || artifacts->source != "default" || connectors->source != "default") return quiet;
    if (is_guard_installed()) return quiet;
    std::optional<std::string> dismissed;
    if (db) {
        // A failed lookup leaves dismissed empty, the same as never dismissed, so the notice is
        // shown.
        if (auto stored = database::get_setting(*db, db->read(), kBehaviorNoticeSetting)) dismissed = *stored;
    }
    BehaviorNotice notice;
    notice.should_prompt = dismissed != std::optional<std::string>(std::string(kBehaviorNoticeVersion));
    return notice;
}

Fallible<void> dismiss_behavior_notice(database::Database& db, const std::string& version) {
    return core::as_message(database::set_setting(db, db.main(), kBehaviorNoticeSetting, version));
}

}  // namespace tarnlex::claude_settings
