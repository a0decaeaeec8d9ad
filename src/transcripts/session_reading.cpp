/*
 * Turns a chain of session ids into one conversation. The chat readers resolve the chain, then
 * take its ids in order: the transcript file where it yields messages, else the archived messages
 * from the database, with a numbered "system" separator between parts. One of them builds whole
 * messages; another keeps indexed lines and hands back the archiving still to be done. The text
 * readers need no chain and parse one transcript already in memory.
 */
#include "transcripts/session_reading.h"

#include "core/text.h"
#include "transcripts/clear_chain.h"
#include "transcripts/location.h"
#include "transcripts/message_archive.h"
#include "transcripts/chat_lines.h"
#include "transcripts/transcript_reader.h"

namespace fs = std::filesystem;

namespace tarnlex::transcripts::claude_sessions {

Fallible<std::vector<SessionMessage>> read_session_messages_local(database::Database& db, const fs::path& projects_dir,
                                                                  std::string_view project_path,
                                                                  std::string_view claude_session_id) {
    auto chain = TRY(resolve_session_chain(db, projects_dir, project_path, claude_session_id));
    auto merged = TRY(collect_chain_messages(db, chain, projects_dir, project_path));
    // A member of a local is not moved implicitly on return; without the move the vector would be
    // copied.
    return std::move(merged.messages);
}

Fallible<std::vector<ChatHistoryMessage>> read_chat_history_local(database::Database& db, const fs::path& projects_dir,
                                                                  std::string_view project_path,
                                                                  std::string_view claude_session_id) {
    auto chain = TRY(resolve_session_chain(db, projects_dir, project_path, claude_session_id));
    std::vector<ChatHistoryMessage> out;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        std::vector<ChatHistoryMessage> messages;
        // A failed lookup, an unreadable file and a file without messages all leave messages
        // empty, which sends this id to the archive instead of failing the call.
        if (auto found = find_session_jsonl(projects_dir, project_path, chain[i]); found && *found)
            if (auto text = read_transcript_text(**found)) messages = chat_history_of_lines(text->lines);
        if (messages.empty())
            for (auto& m : archived_as_messages(db, chain[i]))
                messages.push_back({std::move(m.role), std::move(m.timestamp),
                                    {{.type = ChatHistoryBlock::Type::Text, .text = std::move(m.content)}}, std::nullopt});
        if (messages.empty()) continue;
        // Needs earlier output as well as a later id: if chain[0] gave nothing, chain[1] opens
        // without a separator. The number is the place in the chain, so with chain[1] empty,
        // chain[2] is still announced as 3. The timestamp is copied here, before the messages are
        // moved out below.
        if (i > 0 && !out.empty())
            out.push_back({"system", messages.front().timestamp,
                           {{.type = ChatHistoryBlock::Type::Text, .text = chain_separator_text(i + 1)}}, std::nullopt});
        std::move(messages.begin(), messages.end(), std::back_inserter(out));
    }
    return out;
}

Fallible<ChatOpening> open_chat_history_local(database::Database& db, const fs::path& projects_dir,
                                              std::string_view project_path, std::string_view claude_session_id) {
    // One reading serves both the resolving and the loop; its pending archive work is taken only
    // after the last file is read.
    ChainReading reading(/*defer_archive=*/true);
    auto chain = TRY(resolve_session_chain(db, projects_dir, project_path, claude_session_id, reading));
    ChatOpening out;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        ChatLines lines;
        if (auto found = find_session_jsonl(projects_dir, project_path, chain[i]); found && *found)
            if (auto transcript = reading.read(**found)) lines = index_chat_lines(*transcript);
        std::vector<SessionMessage> archived;
        if (lines.lines.empty()) archived = archived_as_messages(db, chain[i]);
        if (lines.lines.empty() && archived.empty()) continue;
        if (i > 0 && out.body.size() > 0) {
            std::optional<std::string> first_time;
            // Only the first line is parsed, for its time. Unlike a failed lookup, a failure here
            // fails the whole opening.
            if (!lines.lines.empty()) first_time = TRY(read_chat_lines(lines, std::vector<std::size_t>{0})).front().timestamp;
            else first_time = archived.front().timestamp;
            out.body.add(chat_message_of_text("system", std::move(first_time), chain_separator_text(i + 1)));
        }
        if (!lines.lines.empty()) out.body.add(std::move(lines));
        // Adds nothing when the file had lines, since archived was then never filled.
        for (auto& m : archived) out.body.add(chat_message_of_text(std::move(m.role), std::move(m.timestamp), std::move(m.content)));
    }
    out.to_archive = reading.take_pending();
    return out;
}

Fallible<std::vector<SessionMessage>> messages_of_text(std::string_view text) {
    // Checked over the whole text before splitting, so one bad byte anywhere rejects it all.
    if (core::first_invalid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return messages_of_lines(split_lines(text));
}

Fallible<std::vector<ChatHistoryMessage>> chat_history_of_text(std::string_view text) {
    if (core::first_invalid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return chat_history_of_lines(split_lines(text));
}

}  // namespace tarnlex::transcripts::claude_sessions
