#pragma once
// What Tarnlex manages in Claude Code's settings: hooks, the danger guard, the reply language and
// guidance.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// Owns what Tarnlex manages in Claude Code's user settings (settings.json in the Claude folder):
// the artifact and connector switches, the hooks object, the reply language with its compact
// hook, the dangerous-command guard and the guidance block of CLAUDE.md/AGENTS.md. Files go
// through the workspace access and core's atomic writer; a document that does not parse or is
// not an object is never rewritten.
//
// This header: the read-for-change of the local settings file and the hook-entry helpers that
// the reply language and the guard share.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::claude_settings {

using json = nlohmann::json;

// "<path> 的顶层不是 JSON 对象，拒绝自动修改（请先手工检查该文件）"
std::string not_object_refusal(std::string_view path);

// The local settings file for a change: missing or blank is {}, a byte-order mark is skipped,
// read and parse failures are messages, and a top level that is not an object is refused.
Fallible<json> read_settings_object(const std::filesystem::path& path);

// The command of a Node.js hook: node "<script path>".
std::string node_command(const std::filesystem::path& script);

// A matcher group runs the script when its `hooks` array holds an object whose `command` is a
// string containing script_name.
bool hook_runs_script(const json& hook, std::string_view script_name);
bool group_runs_script(const json& group, std::string_view script_name);

// The event array hooks.<event> of a settings object for a change: `hooks` is created as {} and
// the event as [] when absent; anything else of the wrong kind is refused with the messages
// "settings.json 的 hooks 不是对象…" and "settings.json 的 hooks.<event> 不是数组…".
Fallible<json*> hook_event_array(json& settings, std::string_view event);

}  // namespace tarnlex::claude_settings
