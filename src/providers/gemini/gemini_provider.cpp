/*
 * Describes Gemini to the shared ToolProvider through two constant tables, one of fixed answers
 * and one of operations. Session operations are forwarded to the chat store, while building a
 * command goes through spawn_config_on, which refuses from the retirement day on. The refusal
 * touches only new launches, so old chats can still be listed, read and exported.
 */
#include "providers/gemini/gemini_provider.h"

#include <ctime>

#include "core/agent_tools.h"
#include "providers/detection.h"
#include "providers/gemini/chat_store.h"
#include "providers/session_listing.h"

namespace tarnlex::providers::gemini {
namespace {

using namespace std::chrono;

// kIdentity holds a span over this array and picks the default by position, so inserting a row
// above the default shifts it.
constexpr ModelRow kModels[] = {
    {"gemini-3.8-flash", "Gemini 3.8 Flash"},
    {"gemini-3.7-flash", "Gemini 3.7 Flash"},
    {"gemini-3.5-flash", "Gemini 3.5 Flash"},
    {"gemini-3-pro-preview", "Gemini 3 Pro"},
    {"gemini-3-flash-preview", "Gemini 3 Flash"},
    {"gemini-3.1-flash-lite", "Gemini 3.1 Flash Lite"},
    {"gemini-2.5-pro", "Gemini 2.5 Pro"},
    {"gemini-2.5-flash", "Gemini 2.5 Flash"},
    {"gemini-2.5-flash-lite", "Gemini 2.5 Flash Lite"},
};

constexpr ProviderCapabilities kCapabilities{.mcp_support = false};

// The model id and the index 3 must name the same row, counted from zero. The true offers only new
// and resume, in line with spawn_config_on, which never passes initial_prompt.
const ProviderIdentity kIdentity{core::kGeminiTool.id, core::kGeminiTool.display_name, core::kGeminiTool.executable,
                                 "gemini-3-pro-preview", "GEMINI.md",
                                 true, kCapabilities, kModels, 3};

constexpr year_month_day kRetired{year{2026}, month{6}, day{18}};

year_month_day local_today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted: a tm_mon of 5 is June,
    // month 6.
    return year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} / day{static_cast<unsigned>(tm.tm_mday)};
}

const ToolOperations kOperations{
    .detect = [] { return standard_detect("gemini"); },
    .install_hint = [] { return npm_install_hint("@google/gemini-cli"); },
    .build_spawn_config = [](const SpawnOptions& opts) { return spawn_config_on(opts, local_today()); },
    .sessions_dir = [] { return existing_folder(tmp_root()); },
    .session_exists = [](const std::string& ref, const std::string&) -> Result<bool> {
        // The id alone decides; the second argument, unnamed here, is ignored.
        return find_chat_file(ref).has_value();
    },
    .latest_session = gemini::latest_session,
    .list_sessions = gemini::list_sessions,
    .list_all_sessions = [] { return gemini::discover_sessions({}); },
    .discover_sessions = gemini::discover_sessions,
    .read_messages = by_ref<gemini::read_messages>,
    .session_title = by_ref<gemini::session_title>,
    .export_markdown = gemini::export_markdown,
    .search_sessions = search,
    .token_stats = by_ref<gemini::token_stats>,
};

}  // namespace

GeminiProvider::GeminiProvider() : ToolProvider(kIdentity, kOperations) {}

Result<SpawnConfig> spawn_config_on(const SpawnOptions& opts, year_month_day today) {
    // The retirement day itself is already refused. Taking the date as a parameter lets the rule
    // be checked for any day.
    if (today >= kRetired)
        return std::unexpected(AppError::custom(
            "Gemini CLI 已于 2026-06-18 停止为消费者提供服务，请改用 Antigravity（agy）。历史 Gemini 会话仍可查看 / 搜索 / 导出。"));
    SpawnConfig cfg{launch_command("gemini"), {}, env_with_term(opts), opts.project_path};
    if (non_empty(opts.model)) {
        cfg.args.push_back("--model");
        cfg.args.push_back(*opts.model);
    }
    // Goes by the id and not by opts.mode, so an id given in any mode resumes that session.
    if (non_empty(opts.resume_session_id)) {
        // The chosen session, not whichever is newest.
        cfg.args.push_back("--resume");
        cfg.args.push_back(*opts.resume_session_id);
    }
    return cfg;
}

}  // namespace tarnlex::providers::gemini
