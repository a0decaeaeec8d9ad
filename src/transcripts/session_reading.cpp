#include "transcripts/session_reading.h"

#include "core/text.h"
#include "transcripts/clear_chain.h"
#include "transcripts/location.h"
#include "transcripts/message_archive.h"
#include "transcripts/transcript_reader.h"

namespace fs = std::filesystem;

namespace tarnlex::transcripts::claude_sessions {

Fallible<std::vector<SessionMessage>> read_session_messages_local(database::Database& db, const fs::path& projects_dir,
                                                                  std::string_view project_path,
                                                                  std::string_view claude_session_id) {
    auto chain = TRY(resolve_session_chain(db, projects_dir, project_path, claude_session_id));
    auto merged = TRY(collect_chain_messages(db, chain, projects_dir, project_path));
    return std::move(merged.messages);
}

Fallible<std::vector<ChatHistoryMessage>> read_chat_history_local(database::Database& db, const fs::path& projects_dir,
                                                                  std::string_view project_path,
                                                                  std::string_view claude_session_id) {
    auto chain = TRY(resolve_session_chain(db, projects_dir, project_path, claude_session_id));
    std::vector<ChatHistoryMessage> out;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        std::vector<ChatHistoryMessage> messages;
        if (auto found = find_session_jsonl(projects_dir, project_path, chain[i]); found && *found)
            if (auto text = read_transcript_text(**found)) messages = chat_history_of_lines(text->lines);
        if (messages.empty())
            for (auto& m : archived_as_messages(db, chain[i]))
                messages.push_back({std::move(m.role), std::move(m.timestamp),
                                    {{.type = ChatHistoryBlock::Type::Text, .text = std::move(m.content)}}, std::nullopt});
        if (messages.empty()) continue;
        if (i > 0 && !out.empty())
            out.push_back({"system", messages.front().timestamp,
                           {{.type = ChatHistoryBlock::Type::Text, .text = chain_separator_text(i + 1)}}, std::nullopt});
        std::move(messages.begin(), messages.end(), std::back_inserter(out));
    }
    return out;
}

Fallible<std::vector<SessionMessage>> messages_of_text(std::string_view text) {
    if (core::first_invalid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return messages_of_lines(split_lines(text));
}

Fallible<std::vector<ChatHistoryMessage>> chat_history_of_text(std::string_view text) {
    if (core::first_invalid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return chat_history_of_lines(split_lines(text));
}

Fallible<std::string> remote_transcript_relative_path(std::string_view project_path, std::string_view claude_session_id) {
    const std::string folder = encode_project_dir(project_path);
    const std::string file = std::string(claude_session_id) + ".jsonl";
    if (folder.find("..") != std::string::npos || file.find("..") != std::string::npos ||
        file.find('/') != std::string::npos || !is_safe_session_id(claude_session_id))
        return std::unexpected(std::string("非法的项目/文件名"));
    return ".claude/projects/" + folder + "/" + file;
}

}  // namespace tarnlex::transcripts::claude_sessions
