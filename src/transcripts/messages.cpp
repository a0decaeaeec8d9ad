/*
 * Gives the transcript records their JSON form and type descriptions through core's generic
 * helpers. Keys and their order come from the field lists in the header, so a new member needs an
 * entry there.
 */
#include "transcripts/messages.h"

#include "core/record_type_of.h"

namespace tarnlex::transcripts {

using ojson = nlohmann::ordered_json;

ojson to_json(const SessionMessagePart& part) { return core::record_json(part); }
ojson to_json(const SessionMessage& m) { return core::record_json(m); }
ojson to_json(const ChatHistoryBlock& b) { return core::record_json(b); }
ojson to_json(const ChatHistoryMessage& m) { return core::record_json(m); }
ojson to_json(const std::vector<SessionMessage>& messages) { return core::record_json(messages); }
ojson to_json(const std::vector<ChatHistoryMessage>& messages) { return core::record_json(messages); }

// The pointer only selects the overload and is never read.
core::RecordType record_type(const SessionMessage*) { return core::record_type_of<SessionMessage>("SessionMessage"); }
core::RecordType record_type(const ChatHistoryMessage*) { return core::record_type_of<ChatHistoryMessage>("ChatHistoryMessage"); }

}  // namespace tarnlex::transcripts
