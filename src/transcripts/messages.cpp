#include "transcripts/messages.h"

namespace tarnlex::transcripts {

using ojson = nlohmann::ordered_json;

namespace {
ojson optional_text(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

ojson parts_json(const std::vector<SessionMessagePart>& parts) {
    ojson out = ojson::array();
    for (const auto& p : parts) out.push_back(to_json(p));
    return out;
}
}  // namespace

ojson to_json(const SessionMessagePart& part) {
    if (part.kind == SessionMessagePart::Kind::Text) return ojson{{"kind", "text"}, {"text", part.text}};
    return ojson{{"kind", "image"}, {"path", part.path}, {"media_type", part.media_type}};
}

ojson to_json(const SessionMessage& m) {
    ojson out{{"role", m.role}, {"content", m.content}, {"timestamp", optional_text(m.timestamp)}};
    if (m.parts) out["parts"] = parts_json(*m.parts);
    return out;
}

ojson to_json(const ChatHistoryBlock& b) {
    switch (b.type) {
        case ChatHistoryBlock::Type::Text: return ojson{{"type", "text"}, {"text", b.text}};
        case ChatHistoryBlock::Type::Thinking: return ojson{{"type", "thinking"}, {"text", b.text}};
        case ChatHistoryBlock::Type::ToolUse:
            return ojson{{"type", "toolUse"}, {"id", b.id}, {"name", b.name}, {"input", ojson(b.input)}};
        case ChatHistoryBlock::Type::ToolResult:
            return ojson{{"type", "toolResult"}, {"toolUseId", b.tool_use_id}, {"text", b.text}, {"isError", b.is_error}};
    }
    return ojson();
}

ojson to_json(const ChatHistoryMessage& m) {
    ojson blocks = ojson::array();
    for (const auto& b : m.blocks) blocks.push_back(to_json(b));
    ojson out{{"role", m.role}, {"timestamp", optional_text(m.timestamp)}, {"blocks", std::move(blocks)}};
    if (m.parts) out["parts"] = parts_json(*m.parts);
    return out;
}

ojson to_json(const std::vector<SessionMessage>& messages) {
    ojson out = ojson::array();
    for (const auto& m : messages) out.push_back(to_json(m));
    return out;
}

ojson to_json(const std::vector<ChatHistoryMessage>& messages) {
    ojson out = ojson::array();
    for (const auto& m : messages) out.push_back(to_json(m));
    return out;
}

}  // namespace tarnlex::transcripts
