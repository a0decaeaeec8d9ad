/*
 * Turns the analysis of a session transcript into a titled text and stores it as a project memory.
 * auto_summarize_session finds the transcript, has it analysed, formats the result through
 * summary_text, then either updates the automatic memory already kept for the session or inserts a
 * new one. The lookup uses the tool's own session id, while the stored memory is matched by the
 * application's session id, so the two must not be swapped.
 */
#include "sessions/auto_summary.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "sessions/limits.h"
#include "sessions/transcript_lookup.h"

namespace tarnlex::sessions {

namespace {

constexpr std::string_view kMemoryTarget = "tarnlex_lib::commands::memory";

// The first topic wins, then the session title, then a fixed text, so the title is never empty
// unless that topic is. Lengths are measured on UTF-8 text rather than bytes, and the cut does not
// split a character.
std::string summary_title(const transcripts::claude_session_analysis::SessionSummary& s, const std::string& session_title) {
    if (!s.key_topics.empty()) {
        const auto& topic = s.key_topics.front();
        if (core::utf8_length(topic) <= limits::kSummaryTitleChars) return topic;
        return std::string(core::utf8_prefix(topic, limits::kSummaryTitleCutChars)) + "...";
    }
    if (!session_title.empty()) return session_title;
    return "会话摘要";
}

}  // namespace

SummaryText summary_text(const transcripts::claude_session_analysis::SessionSummary& s, const std::string& session_title) {
    // Each section appears only when it has entries, and its trailing empty string becomes a blank
    // line in the join. With no topics, files or commands, the content is just the rule and the
    // counts.
    std::vector<std::string> lines;
    if (!s.key_topics.empty()) {
        lines.push_back("## 用户需求");
        for (std::size_t i = 0; i < s.key_topics.size(); ++i) lines.push_back(fmt::format("{}. {}", i + 1, s.key_topics[i]));
        lines.push_back("");
    }
    if (!s.files_created.empty() || !s.files_modified.empty()) {
        lines.push_back("## 文件变更");
        for (const auto& f : s.files_created) lines.push_back("+ " + f);
        for (const auto& f : s.files_modified) lines.push_back("~ " + f);
        lines.push_back("");
    }
    if (!s.commands_executed.empty()) {
        lines.push_back("## 关键命令");
        for (std::size_t i = 0; i < s.commands_executed.size() && i < limits::kSummaryCommands; ++i)
            lines.push_back("$ " + s.commands_executed[i]);
        lines.push_back("");
    }
    lines.push_back(fmt::format("---\n{}条消息 | 用户{}条 | AI{}条 | 工具调用{}次", s.total_messages, s.human_messages,
                                s.assistant_messages, s.tool_use_count));
    return {summary_title(s, session_title), fmt::format("{}", fmt::join(lines, "\n"))};
}

Result<std::optional<ProjectMemory>> auto_summarize_session(database::Database& db,
                                                           const std::filesystem::path& claude_config_dir,
                                                           const AutoSummaryRequest& req) {
    auto transcript = find_file_in_tree(claude_config_dir / "projects", req.claude_session_id);
    if (!transcript) {
        core::log::warn(kMemoryTarget, "未找到会话 {} 的 JSONL 文件，跳过自动摘要", req.claude_session_id);
        return std::optional<ProjectMemory>();
    }
    auto analysed = transcripts::claude_session_analysis::analyze_session(*transcript);
    if (!analysed) return std::unexpected(AppError::custom(core::say("sessions.jsonl_unparsed", "解析 JSONL 失败: {reason}", {analysed.error()})));
    const auto text = summary_text(*analysed, req.session_title);

    std::optional<std::string> existing;
    // Memories written by hand for the same session have is_auto unset and are passed over, so
    // they are never overwritten.
    for (const auto& m : TRY(list_project_memories(db, req.project_path)))
        if (m.is_auto && m.source_session_id == req.session_id) {
            existing = m.id;
            break;
        }
    if (existing) {
        TRY(update_memory_dynamic(db, *existing, UpdateMemoryInput{text.title, text.content, std::nullopt, std::nullopt}));
        // Read again to return the stored row after the update; if it has vanished in the
        // meantime, the answer is none.
        for (auto& m : TRY(list_project_memories(db, req.project_path)))
            if (m.id == *existing) return std::optional<ProjectMemory>(std::move(m));
        return std::optional<ProjectMemory>();
    }
    CreateMemoryInput input;
    input.project_path = req.project_path;
    input.title = text.title;
    input.content = text.content;
    input.category = "summary";
    input.tags = "auto";
    input.source_session_id = req.session_id;
    input.source_session_title = req.session_title;
    input.jsonl_path = transcript->string();
    // This flag and source_session_id are what the search above matches on; without either, the
    // next run would insert a second memory.
    input.is_auto = true;
    return std::optional<ProjectMemory>(TRY(insert_memory(db, input)));
}

}  // namespace tarnlex::sessions
