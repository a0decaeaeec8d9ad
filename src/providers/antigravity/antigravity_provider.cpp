/*
 * Plugs the agy command-line tool into the shared ToolProvider by giving it a fixed identity and a
 * table of operations. Detection and launching both ask installed_executable for the copy under
 * the user's data folder, so they agree on which program is meant. Session listing, reading,
 * search and export are passed straight to the conversation store, and nothing is cached here.
 */
#include "providers/antigravity/antigravity_provider.h"

#include <cstdlib>

#include "core/agent_tools.h"
#include "core/home_dir.h"
#include "providers/antigravity/conversation_store.h"
#include "providers/detection.h"
#include "providers/file_times.h"

namespace tarnlex::providers::antigravity {
namespace {

// Each row pairs the id with the label shown for it. The model id in kIdentity repeats one of
// these ids, so the two must be changed together.
constexpr ModelRow kModels[] = {
    {"gemini-3.7-flash-high", "Gemini 3.7 Flash (High)"},
    {"gemini-3.7-flash-medium", "Gemini 3.7 Flash (Medium)"},
    {"gemini-3.7-flash-low", "Gemini 3.7 Flash (Low)"},
    {"gemini-3.6-flash-high", "Gemini 3.6 Flash (High)"},
    {"gemini-3.6-flash-medium", "Gemini 3.6 Flash (Medium)"},
    {"gemini-3.6-flash-low", "Gemini 3.6 Flash (Low)"},
    {"gemini-3.5-flash-high", "Gemini 3.5 Flash (High)"},
    {"gemini-3.5-flash-medium", "Gemini 3.5 Flash (Medium)"},
    {"gemini-3.5-flash-low", "Gemini 3.5 Flash (Low)"},
    {"gemini-3.1-pro-high", "Gemini 3.1 Pro (High)"},
    {"gemini-3.1-pro-low", "Gemini 3.1 Pro (Low)"},
    {"claude-opus-4-6-thinking", "Claude Opus 4.6 (Thinking)"},
    {"claude-sonnet-4-6", "Claude Sonnet 4.6 (Thinking)"},
    {"gpt-oss-120b-medium", "GPT-OSS 120B (Medium)"},
};

// These flags match the operations below: the token_stats operation returns no figures, and the
// export offered is Markdown.
constexpr ProviderCapabilities kCapabilities{.token_stats = false, .export_html = false};

const ProviderIdentity kIdentity{core::kAntigravityTool.id, core::kAntigravityTool.display_name, core::kAntigravityTool.executable,
                                 "gemini-3.7-flash-high", kAgentsMd,
                                 true, kCapabilities, kModels, 0};

// An XDG_DATA_HOME that is set but empty counts as unset, otherwise the search would run relative
// to the current folder. With it set to /data, the first place tried is /data/agy/bin/agy.
std::optional<std::filesystem::path> data_home() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::filesystem::path(xdg);
    auto home = core::home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share";
}

}  // namespace

std::optional<std::filesystem::path> installed_executable() {
    auto base = data_home();
    if (!base) return std::nullopt;
    for (const char* folder : {"agy", "Antigravity"}) {
        auto candidate = *base / folder / "bin" / "agy";
        std::error_code ec;
        // The error_code overload does not throw, so a folder that cannot be read counts as no
        // match and the next one is tried. A directory at that path does not match either.
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

namespace {

// Each flag and its value are separate arguments, so a value with spaces needs no quoting.
// Resuming "abc" with model "gemini-3.1-pro-low" gives --model gemini-3.1-pro-low --conversation
// abc. A resume request without an id adds no flag and so is launched like a new conversation.
Result<SpawnConfig> spawn_config(const SpawnOptions& opts) {
    SpawnConfig cfg{launch_command("agy", installed_executable()), {}, env_with_term(opts), opts.project_path};
    if (non_empty(opts.model)) {
        cfg.args.push_back("--model");
        cfg.args.push_back(*opts.model);
    }
    if (opts.mode == SpawnMode::Resume && non_empty(opts.resume_session_id)) {
        cfg.args.push_back("--conversation");
        cfg.args.push_back(*opts.resume_session_id);
    }
    return cfg;
}

// Designated initialisers must follow the order in which ToolOperations declares its members, so a
// new entry goes in its declared place. The two listing entries share one function; its flag
// chooses between one project and the whole store.
const ToolOperations kOperations{
    .detect = [] { return standard_detect("agy", installed_executable()); },
    .install_hint = [] { return std::string("curl -fsSL https://antigravity.google/cli/install.sh | bash"); },
    .build_spawn_config = spawn_config,
    .sessions_dir = [] { return existing_folder(brain_dir()); },
    .session_exists = by_ref<antigravity::session_exists>,
    .latest_session = antigravity::latest_session,
    .list_sessions = [](const std::string& project) { return antigravity::list_sessions(project, false); },
    .list_all_sessions = [] { return antigravity::list_sessions("", true); },
    .read_messages = by_ref<antigravity::read_messages>,
    .count_messages = by_ref<antigravity::count_messages>,
    .session_title = by_ref<antigravity::session_title>,
    .export_markdown = by_ref<antigravity::export_markdown>,
    .search_sessions = search,
    // Antigravity keeps no token figures: success without statistics.
    .token_stats = [](const std::string&, const std::string&) { return std::optional<TokenUsage>{}; },
};

}  // namespace

AntigravityProvider::AntigravityProvider() : ToolProvider(kIdentity, kOperations) {}

}  // namespace tarnlex::providers::antigravity
