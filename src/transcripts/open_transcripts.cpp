#include "transcripts/open_transcripts.h"

#include <algorithm>

#include "core/json_utils.h"
#include "core/text.h"
#include "transcripts/limits.h"

namespace tarnlex::transcripts {

nlohmann::ordered_json to_json(const TranscriptOutline& outline) {
    return {{"handle", outline.handle}, {"total", outline.total}, {"clears", outline.clears}};
}

std::string message_text(const ChatHistoryMessage& message) {
    std::string out;
    for (const auto& b : message.blocks) {
        if (!out.empty()) out += '\n';
        if (b.type == ChatHistoryBlock::Type::ToolUse)
            out += b.name + ' ' + core::dump_json(b.input, -1, core::JsonText::utf8_replaced);
        else
            out += b.text;
    }
    return out;
}

ChatHistoryMessage chat_message_of_text(std::string role, std::optional<std::string> timestamp, std::string text) {
    return {std::move(role), std::move(timestamp), {{.type = ChatHistoryBlock::Type::Text, .text = std::move(text)}}, std::nullopt};
}

namespace {

bool marks_clear(const ChatHistoryMessage& m) {
    return std::ranges::any_of(m.blocks, [](const ChatHistoryBlock& b) {
        return b.type == ChatHistoryBlock::Type::Text && b.text.find(kClearedMarker) != std::string::npos;
    });
}

}  // namespace

TranscriptOutline OpenTranscripts::open(std::vector<ChatHistoryMessage> messages) {
    TranscriptOutline outline;
    outline.total = messages.size();
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (marks_clear(messages[i])) outline.clears.push_back(i);
    auto kept = std::make_shared<const std::vector<ChatHistoryMessage>>(std::move(messages));
    std::lock_guard lock(mutex_);
    while (open_.size() >= limits::kOpenTranscripts)
        open_.erase(std::ranges::min_element(open_, {}, [](const auto& e) { return e.second.used; }));
    outline.handle = next_handle_++;
    open_[outline.handle] = {std::move(kept), ++clock_};
    return outline;
}

Fallible<OpenTranscripts::Messages> OpenTranscripts::get(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(handle);
    if (it == open_.end()) return std::unexpected(std::string("会话记录已关闭，请重新打开"));
    it->second.used = ++clock_;
    return it->second.messages;
}

Fallible<nlohmann::ordered_json> OpenTranscripts::page(std::uint64_t handle, std::size_t offset, std::size_t limit) {
    auto messages = TRY(get(handle));
    auto out = nlohmann::ordered_json::array();
    if (offset >= messages->size()) return out;
    const std::size_t count = std::min({limit, limits::kTranscriptPageMessages, messages->size() - offset});
    for (std::size_t i = offset; i < offset + count; ++i) out.push_back(to_json((*messages)[i]));
    return out;
}

Fallible<std::vector<std::size_t>> OpenTranscripts::find(std::uint64_t handle, std::string_view query) {
    auto messages = TRY(get(handle));
    const std::string q = core::unicode_lower(core::trim(query));
    std::vector<std::size_t> hits;
    if (q.empty()) return hits;
    for (std::size_t i = 0; i < messages->size(); ++i)
        if (core::unicode_lower(message_text((*messages)[i])).find(q) != std::string::npos) hits.push_back(i);
    return hits;
}

Fallible<std::optional<std::size_t>> OpenTranscripts::prompt_index(std::uint64_t handle, std::string_view prompt) {
    auto messages = TRY(get(handle));
    const std::string want(core::utf8_prefix(core::trim(prompt), limits::kPromptMatchChars));
    for (std::size_t i = 0; i < messages->size(); ++i) {
        const auto& m = (*messages)[i];
        if ((m.role == "human" || m.role == "user") && core::trim(message_text(m)).starts_with(want)) return i;
    }
    return std::nullopt;
}

void OpenTranscripts::close(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    open_.erase(handle);
}

}  // namespace tarnlex::transcripts
