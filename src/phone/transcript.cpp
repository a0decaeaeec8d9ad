/*
 * Serves a session's Claude transcript to the phone in two renderings, flat messages and messages
 * made of blocks, each cut to what follows the last clear. read_transcript looks the session up
 * and uses its workspace id to choose between a file on this machine and one read through an open
 * SSH connection. Both readers return the renderings or a finished reply to send instead. A
 * transcript that cannot be located is answered with 200, an empty list and a note, not with an
 * error status.
 */
#include "phone/transcript.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"
#include "phone/limits.h"
#include "sessions/session_store.h"
#include "ssh/pool.h"
#include "transcripts/chain_index.h"
#include "transcripts/chat_lines.h"
#include "transcripts/line_text.h"
#include "transcripts/location.h"
#include "transcripts/remote_transcripts.h"
#include "transcripts/session_export.h"
#include "transcripts/transcript_reader.h"

namespace tarnlex::phone {
namespace {

namespace cs = transcripts::claude_sessions;
namespace fs = std::filesystem;
using nlohmann::json;
using transcripts::ChatHistoryBlock;
using transcripts::ChatHistoryMessage;
using transcripts::SessionMessage;

constexpr std::string_view kTranscriptLogTarget = "tarnlex_lib::remote::sessions";
constexpr std::string_view kRemoteWorkspacePrefix = "remote:";

// Turns one transcript line into a message, or into nothing when the phone has no use for it:
// other line types, meta or interrupted lines, and lines without content.
std::optional<ChatHistoryMessage> block_message(const json& line) {
    const std::string type = cs::line_type(line);
    if (type == "system") {
        auto sub = line.find("subtype");
        // Of the system lines only the compact boundary is kept. It becomes a message with the
        // role "system", the only role from_last_clear considers when it looks for a cut.
        if (sub == line.end() || !sub->is_string() || *sub != "compact_boundary") return std::nullopt;
        return ChatHistoryMessage{"system", cs::line_timestamp(line),
                                  {{.type = ChatHistoryBlock::Type::Text, .text = std::string(transcripts::kClearedMarker)}},
                                  std::nullopt};
    }
    if (type != "human" && type != "user" && type != "assistant") return std::nullopt;
    if (cs::is_meta_or_interrupted(line)) return std::nullopt;
    const json* content = cs::line_content(line);
    if (!content) return std::nullopt;
    auto blocks = cs::content_blocks(*content, limits::kTranscriptToolResultChars);
    // Thinking blocks go before the emptiness test, so a message made only of thinking vanishes
    // instead of arriving empty.
    std::erase_if(blocks, [](const ChatHistoryBlock& b) { return b.type == ChatHistoryBlock::Type::Thinking; });
    if (blocks.empty()) return std::nullopt;
    // "user" and "human" lines both leave with the role "human".
    return ChatHistoryMessage{type == "assistant" ? "assistant" : "human", cs::line_timestamp(line), std::move(blocks),
                              std::nullopt};
}

// Keeps the last clear message and what follows it; without one the list comes back whole. A
// reverse iterator's base() is one place past its element, hence the prev. For [a, clear, b,
// clear, c] the match is at index 3, base() at 4, and erasing 0 to 2 leaves [clear, c].
std::vector<ChatHistoryMessage> from_last_clear(std::vector<ChatHistoryMessage> messages) {
    auto last = std::find_if(messages.rbegin(), messages.rend(),
                             [](const ChatHistoryMessage& m) { return m.role == "system" && cs::shows_clear_mark(m); });
    if (last != messages.rend()) messages.erase(messages.begin(), std::prev(last.base()));
    return messages;
}

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(); }

json flat_json(const std::vector<SessionMessage>& messages) {
    json out = json::array();
    for (const auto& m : messages) {
        json item{{"role", m.role}, {"content", m.content}, {"timestamp", text_or_null(m.timestamp)}};
        // "parts" is left out when the message has none, unlike "timestamp", which is then null.
        if (m.parts) {
            json parts = json::array();
            for (const auto& p : *m.parts) {
                if (p.kind == transcripts::SessionMessagePart::Kind::Text)
                    parts.push_back({{"kind", "text"}, {"text", p.text}});
                else
                    parts.push_back({{"kind", "image"}, {"path", p.path}, {"media_type", p.media_type}});
            }
            item["parts"] = std::move(parts);
        }
        out.push_back(std::move(item));
    }
    return out;
}

json block_json(const ChatHistoryBlock& b) {
    switch (b.type) {
        case ChatHistoryBlock::Type::ToolUse: return {{"type", "tool_use"}, {"name", b.name}, {"input", b.input}};
        case ChatHistoryBlock::Type::ToolResult: return {{"type", "tool_result"}, {"text", b.text}, {"is_error", b.is_error}};
        // Thinking blocks were removed in block_message, so what arrives here is text.
        default: return {{"type", "text"}, {"text", b.text}};
    }
}

json blocks_json(const std::vector<ChatHistoryMessage>& messages) {
    json out = json::array();
    for (const auto& m : messages) {
        json blocks = json::array();
        for (const auto& b : m.blocks) blocks.push_back(block_json(b));
        out.push_back({{"role", m.role}, {"timestamp", text_or_null(m.timestamp)}, {"blocks", std::move(blocks)}});
    }
    return out;
}

// The two renderings, each from its last clear on.
struct Renderings {
    std::vector<SessionMessage> flat;
    // May be empty while `flat` is filled, when the second read of a local file fails.
    std::vector<ChatHistoryMessage> blocks;
};

// The reply for a transcript that cannot be shown. It has neither "count" nor "blocks_messages",
// so a reader must not rely on them.
http::ServerReply note(const std::string& id, std::string_view text) {
    return sorted_json(200, {{"session_id", id}, {"messages", json::array()}, {"note", std::string(text)}});
}

// A local transcript, read twice (once per rendering), or the answer to give instead. The
// Claude session id comes from the phone (it sets it when it creates a session): it names a file
// in a project folder or nothing, never a file elsewhere.
std::expected<Renderings, http::ServerReply> read_local(const std::string& id, const std::string& project_path,
                                                         const std::string& claude_id) {
    // One answer for four cases: no Claude folder, an id containing "..", no matching file, and a
    // file outside the projects folder.
    auto not_found = [&] { return std::unexpected(note(id, "jsonl file not found")); };
    auto claude_dir = cs::existing_claude_dir();
    // Tested before the id is used in a look-up. Any ".." is refused, even inside a longer name
    // such as "a..b".
    if (!claude_dir || claude_id.find("..") != std::string::npos) return not_found();
    const fs::path projects = *claude_dir / "projects";
    auto found = cs::find_session_jsonl(projects, project_path, claude_id);
    // An error during the search is a 500; a search that finds nothing is the note below.
    if (!found) return std::unexpected(error_json(500, found.error()));
    if (!*found) return not_found();
    // The path actually found is checked as well as the id, and before anything is read from it.
    if (!core::lies_under(**found, projects)) {
        core::log::warn(kTranscriptLogTarget, "[remote] 会话 JSONL 不在 projects 目录下，拒绝读取: {}", (*found)->string());
        return not_found();
    }
    auto flat = cs::parse_transcript_messages(**found);
    if (!flat) return std::unexpected(error_json(500, flat.error()));
    Renderings out{transcripts::claude_session_export::current_segment(std::move(*flat)), {}};
    // The second read may fail (the file went meanwhile): the flat rendering still answers.
    if (auto text = cs::read_transcript_text(**found)) out.blocks = from_last_clear(block_messages_of_lines(text->lines));
    return out;
}

std::expected<Renderings, http::ServerReply> read_remote(ssh::SshConnectionPool* pool, const std::string& host,
                                                          const std::string& id, const std::string& project_path,
                                                          const std::string& claude_id) {
    // Only a connection that already exists is used. With no pool or no connection to the host the
    // phone gets a note, and none is opened here.
    if (!pool || !pool->has_connection(host)) return std::unexpected(note(id, "remote host not connected"));
    const std::string folder = cs::encode_project_dir(project_path);
    const std::string file = claude_id + ".jsonl";
    auto text = cs::read_remote_claude_transcript(*pool, host, folder, file);
    // Whatever the reason for the failure, the phone sees the same note and the cause goes to the
    // debug log; the local reader answers a failed first read with 500 instead.
    if (!text) {
        core::log::debug(kTranscriptLogTarget, "[remote] 读远端会话 JSONL 失败 host={} dir={} file={}: {}", host, folder, file,
                         text.error());
        return std::unexpected(note(id, "remote jsonl not found"));
    }
    // One read serves both renderings. The lines are views into `text`, which must outlive their
    // use.
    const auto lines = cs::split_lines(*text);
    return Renderings{transcripts::claude_session_export::current_segment(cs::messages_of_lines(lines)),
                      from_last_clear(block_messages_of_lines(lines))};
}

}  // namespace

std::vector<ChatHistoryMessage> block_messages_of_lines(const std::vector<std::string_view>& lines) {
    // Needs a pass of its own over all the lines: whether one belongs to the active branch depends
    // on how the others link to it.
    const cs::ActiveSet active = cs::active_branch_uuids(cs::collect_chain_index(lines));
    std::vector<ChatHistoryMessage> out;
    for (auto raw : lines) {
        if (core::is_blank(raw)) continue;
        json line = core::parse_json(raw);
        // A line that does not parse, is not an object or lies on an abandoned branch is skipped,
        // so one damaged line does not cost the rest of the transcript.
        if (line.is_discarded() || !line.is_object() || !cs::is_on_active_branch(active, line)) continue;
        if (auto message = block_message(line)) out.push_back(std::move(*message));
    }
    return out;
}

http::ServerReply read_transcript(const PhoneRequest& request) {
    auto* db = request.ctx.services.db.get();
    if (!db) return no_database();
    const std::string& id = request.params.at("id");
    auto row = sessions::get_session(*db, id);
    if (!row) return error_json(500, row.error().display());
    // Only a missing row is a 404. A session that exists but lacks a Claude id or a project path
    // gets a note with status 200.
    if (!*row) return error_json(404, "session not found");
    const auto& session = **row;
    if (!session.claude_session_id) return note(id, "session has no claude_session_id");
    if (!session.project_path || session.project_path->empty()) return note(id, "session has no project_path");
    const std::string& claude_id = *session.claude_session_id;
    const std::string& project_path = *session.project_path;
    // What follows the prefix is the host: "remote:h1" reads from host "h1", and an id without the
    // prefix means a local file.
    auto read = session.workspace_id.starts_with(kRemoteWorkspacePrefix)
                    ? read_remote(request.ctx.services.pool.get(), session.workspace_id.substr(kRemoteWorkspacePrefix.size()), id,
                                  project_path, claude_id)
                    : read_local(id, project_path, claude_id);
    if (!read) return std::move(read).error();
    // "count" is the length of "messages" alone. "blocks_messages" is built separately and may
    // differ in length, so the two lists must not be paired by index.
    return sorted_json(200, {{"session_id", id},
                             {"claude_session_id", claude_id},
                             {"project_path", project_path},
                             {"count", read->flat.size()},
                             {"messages", flat_json(read->flat)},
                             {"blocks_messages", blocks_json(read->blocks)}});
}

}  // namespace tarnlex::phone
