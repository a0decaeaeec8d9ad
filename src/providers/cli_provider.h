#pragma once
// Area `src/providers/` in full (docs/ARCHITECTURE.md has one line per area): The `CliProvider`
// interface (`cli_provider.h`) with its records (`records.h`) and shared defaults, the nine
// providers (one folder each: identity, models, install hint, `detect`, spawn arguments; all nine
// read their own session stores), each a `ToolProvider` (`tool_provider.h`): its fixed identity
// and one table of the operations it does itself, the rest left to the shared defaults. Claude Code's store (`claude_code/transcript_store.h`: lookup in
// two passes, messages after the last compaction, quick and 64 KiB-head listings, titles,
// Markdown, search with a byte window mapped back by character; `claude_code/usage_totals.h`: the
// price table, the models' display names and one session's token usage, each reply counted once)
// reuses the transcripts area's location and prompt helpers; Codex's (`codex/rollout_files.h`: the
// depth-limited rollout walk, `session_meta`, the two-pass lookup; `codex/rollout_reading.h`:
// titles, messages, listing in one pass per file, search, token totals; `codex/rollout_clone.h`:
// the clone written under a temporary name and renamed; `codex/resume_precheck.h`, reading
// `config.toml` with toml++; `codex/rate_limits.h`: the rate-limit records, the rollout reader and
// the app-server answer; `codex/app_server_probe.h`: one `codex app-server` child per call in its
// own process group under one deadline, killed and reaped with its group, the 10 s/60 s cache with
// a replaceable clock, the rollout fallback and reset-credit consumption;
// `codex/effort_catalog.h`); Gemini's (`gemini/chat_store.h`: the project hash, chat files,
// two-pass lookup, listing, discovery, search, token totals); Kimi Code's
// (`kimi_code/session_store.h`: index plus scan, the event-log filter, messages, titles, times,
// search, token totals; `kimi_code/session_clone.h`: the clone built in a hidden folder and
// renamed, then indexed); CodeBuddy's (`codebuddy/session_store.h`: folder names, the three usage
// forms, reminder-free titles) and Pi's (`pi/session_store.h`: folder names, ids from file names,
// session summaries), both over `jsonl_store.h` (the fuzzy project-folder lookup, the filtered
// record reader, file listing by time and the whole-file clone writer); OpenCode's
// (`opencode/session_db.h`: its `opencode.db` opened read-only for each operation, the statements
// of listing, messages with parts, titles, tokens and search). Grok's (`grok/session_store.h`:
// summaries, titles with the CJK rule, update and history messages, token totals with ticks,
// search, the export through Grok's own CLI after the session is resolved); Antigravity's
// (`antigravity/conversation_store.h`: transcript steps, the per-conversation database opened
// read-only, the protobuf field reader, file URLs, the title choice, search).
// `database::sql::Statement::get_blob` reads BLOB columns. Shared pieces: the title, excerpt,
// byte-window snippet, first-line, project-key and base64-field rules (`text_helpers.h`),
// JSON-lines reading (`json_lines.h`), the large-buffer line reader (`line_reader.h`), file times
// (`file_times.h`), listing order (`session_listing.h`), and the provider session command bodies
// (`session_commands.h`; the Markdown export file goes to the per-user `tarnlex-compress` folder
// and the HTML page is the transcripts area's page builder), the `ProviderRegistry` with the
// provider order and the parallel detection (`registry.h`), the deadline runners and version
// reading (`runner.h`, `version.h`), the standard detection (`detection.h`: direct run on the
// repaired PATH, our own PATH search, then npm's global bin folder), the `cli_tools` store
// (`tool_store.h`, SQLite form in `sqlite_tool_store.h`), the detection command bodies with the
// cached detection and background refresh (`tool_commands.h`), spawn configuration and project
// markers (`spawn_commands.h`) and the local Node.js probe (`local_node.h`); all in
// `tarnlex::providers`. Versions are read from an npm package's `package.json` when the tool is
// its bin script (`npm_package_version.h`), before any `--version` run. Limits in `limits.h`. Tool
// installation lives in `install/` (namespace `tarnlex::providers::install`): the npm tool table
// (`tool_table.h`), the registry and script addresses read from settings with their defaults
// (`addresses.h`), the npm runs with the version-text check (`npm.h`), the npm installer with
// retry, restore, duplicate warning and history, and the version lists (`npm_install.h`), the
// settings page's Claude Code installer (`claude_install.h`), and the vendor script installers
// (`script_install.h`: https download through `tarnlex::http`, SHA-256 logged, run with `bash`,
// proxy in the child's environment). Its limits are in `install/limits.h`.
//
// The provider area: one CliProvider per agent tool, the registry that holds the nine of them,
// tool detection and the cli_tools cache, spawn configuration and the local Node.js probe.
// It runs tools only through core's child runner, with deadlines, and never invents session data.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "providers/records.h"

namespace tarnlex::providers {

// One agent tool. Objects hold no state and may be used from many threads at once. The session
// operations that have a shared default carry it here; a provider replaces what it does itself.
class CliProvider {
public:
    virtual ~CliProvider() = default;

    virtual std::string id() const = 0;
    virtual std::string display_name() const = 0;
    virtual std::string executable() const = 0;
    // The version, "installed" when present without a readable version, none when not found.
    virtual Result<std::optional<std::string>> detect() const = 0;
    virtual std::string install_hint() const = 0;
    virtual Result<SpawnConfig> build_spawn_config(const SpawnOptions& opts) const = 0;
    virtual std::vector<SpawnMode> supported_spawn_modes() const = 0;

    // The tool's own session store. Providers whose readers are not built refuse these
    // (sessions_unsupported) instead of answering made-up data.
    virtual Result<std::optional<std::filesystem::path>> sessions_dir() const;
    virtual Result<bool> session_exists(const std::string& session_ref, const std::string& project_path) const;
    // Default: found/missing from session_exists; never unknown.
    virtual Result<ProviderSessionState> session_state(const std::string& session_ref,
                                                       const std::string& project_path) const;
    // Default: success without a value (no copy made).
    virtual Result<std::optional<std::string>> clone_session(const std::string& session_ref,
                                                             const std::string& project_path) const;
    virtual Result<std::optional<std::string>> latest_session(const std::string& project_path) const;
    virtual Result<std::vector<CliSession>> list_sessions(const std::string& project_path) const;
    virtual Result<std::vector<CliSession>> list_all_sessions() const;
    // Default: list_all_sessions; the known paths are not used.
    virtual Result<std::vector<CliSession>> discover_sessions(const std::vector<std::string>& known_project_paths) const;
    virtual Result<std::vector<CliMessage>> read_messages(const std::string& session_ref,
                                                          const std::string& project_path) const;
    // Default: the number of messages read_messages answers.
    virtual Result<std::uint64_t> count_messages(const std::string& session_ref, const std::string& project_path) const;
    virtual Result<std::optional<std::string>> session_title(const std::string& session_ref,
                                                             const std::string& project_path) const;
    virtual Result<std::string> export_markdown(const std::string& session_ref, const std::string& project_path) const;
    virtual Result<std::vector<ProviderSearchResult>> search_sessions(const std::string& query,
                                                                      std::size_t max_results) const;
    virtual Result<std::optional<TokenUsage>> token_stats(const std::string& session_ref,
                                                          const std::string& project_path) const;
    // Default: success without a value (no transcript file named).
    virtual Result<std::optional<std::filesystem::path>> session_file_path(const std::string& session_ref,
                                                                           const std::string& project_path) const;

    virtual std::vector<ModelInfo> list_models() const = 0;
    virtual std::string default_model() const = 0;
    virtual std::optional<std::string> project_config_filename() const = 0;
    // Default: all nine flags true.
    virtual ProviderCapabilities capabilities() const { return ProviderCapabilities{}; }

protected:
    // The refusal of a session operation whose reader this build does not have.
    AppError sessions_unsupported() const;
};

using ProviderHandle = std::shared_ptr<const CliProvider>;

// The two shared spawn-mode lists and instruction file names.
std::vector<SpawnMode> modes_new_resume_prompt();
std::vector<SpawnMode> modes_new_resume();
inline constexpr std::string_view kAgentsMd = "AGENTS.md";
inline constexpr std::string_view kClaudeMd = "CLAUDE.md";
inline std::optional<std::string> agents_md() { return std::string(kAgentsMd); }
inline std::optional<std::string> claude_md() { return std::string(kClaudeMd); }

}  // namespace tarnlex::providers
