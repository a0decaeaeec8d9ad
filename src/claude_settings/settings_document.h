#pragma once
// Area `src/claude_settings/` in full (docs/ARCHITECTURE.md has one line per area): What Tarnlex
// manages in Claude Code's user settings (namespace `tarnlex::claude_settings`): the
// read-for-change of the local `settings.json` and the hook-entry helpers (`settings_document.h`),
// the artifact and claude.ai-connector switches and the behaviour notice (`policy.h`), the whole
// `hooks` object locally or remotely through `tarnlex::workspace` (`hooks.h`), the reply language
// with its one-time Chinese default and the PreCompact compact-language hook (`reply_language.h`),
// the dangerous-command guard's script and PreToolUse group (`danger_guard.h`), its file exchange
// (`danger_exchange.h`: the per-user folder `$XDG_RUNTIME_DIR/tarnlex-danger-guard`, else
// `/tmp/tarnlex-danger-guard-<uid>`, 0700 and refused by both sides unless it is a real folder of
// the user open to nobody else; responses 0600) and the watcher thread that emits
// "danger-command-request" (`danger_watcher.h`, started with the guard-script refresh by
// `shell::run_app` after the set-up), the guidance block of `CLAUDE.md`/`AGENTS.md` with its
// notice signature (`guidance.h`) and a project's instruction file (`claude_md.h`, written through
// a temporary file and a rename). The Node.js scripts `dangerous-command-guard.cjs`,
// `tarnlex-compact-language.cjs` and `guidance-template.md` are compiled in by
// `tarnlex_embed_texts` (`cmake/Areas.cmake` over `cmake/EmbedTexts.cmake`) as raw strings
// (`claude_settings/embedded_texts.h` in the build's `generated/`). Limits in `limits.h`; commands
// in `src/commands/claude_settings.cpp`.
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
