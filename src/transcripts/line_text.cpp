/*
 * Pulls text, typed blocks and the first user prompt out of parsed transcript lines, treating a
 * missing key or a wrong type as absent. Text flows upward from content_block_text through
 * content_text to message_text, and the first two call each other, so a tool result holding nested
 * blocks is flattened by recursion. content_blocks walks the same arrays but builds chat-history
 * blocks instead of one string. No state is held here: the count of dropped thinking blocks and
 * the caveat flag belong to the caller.
 */
#include "transcripts/line_text.h"

#include <array>
#include <fmt/format.h>

#include "core/text.h"
#include "transcripts/limits.h"

namespace tarnlex::transcripts::claude_sessions {
namespace {

// The pointer aims into value, so it is good only while that value lives unchanged. A key holding
// JSON null still gives a non-null pointer; only a missing key or a non-object gives nullptr.
const json* member(const json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const json& value, std::string_view key) {
    const json* v = member(value, key);
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// The cut comes before the trim, so "\nhello" yields "" and not "hello".
std::string first_line(std::string_view text) {
    auto nl = text.find('\n');
    return core::trim(nl == std::string_view::npos ? text : text.substr(0, nl));
}

// Between open and close when text starts with open and close follows; trimmed, or none.
std::optional<std::string> wrapped(std::string_view text, std::string_view open, std::string_view close) {
    if (!text.starts_with(open)) return std::nullopt;
    // The first closing tag after the opening one ends the inner text, and whatever follows it is
    // ignored.
    auto end = text.find(close, open.size());
    if (end == std::string_view::npos) return std::nullopt;
    std::string inner = core::trim(text.substr(open.size(), end - open.size()));
    // Blank inner text counts as no wrapper, which lets command_text_of_message go on to its next
    // form.
    if (inner.empty()) return std::nullopt;
    return inner;
}

}  // namespace

std::optional<std::string> line_timestamp(const json& line) {
    if (const auto* s = string_member(line, "timestamp")) return *s;
    return std::nullopt;
}

std::string line_type(const json& line) {
    if (const auto* s = string_member(line, "type")) return *s;
    return {};
}

const json* line_content(const json& line) {
    // Presence decides here, not usefulness: a message.content of null or [] is still returned and
    // hides the top-level content. message_text differs, since it moves on when the first place
    // yields no text.
    if (const json* message = member(line, "message"))
        if (const json* content = member(*message, "content")) return content;
    return member(line, "content");
}

// None means the block adds nothing to the joined text, while an empty string still takes a place
// and so costs a "\n" in content_text.
std::optional<std::string> content_block_text(const json& block) {
    const std::string* type = string_member(block, "type");
    if (!type) return std::nullopt;
    if (*type == "text") {
        if (const auto* t = string_member(block, "text")) return *t;
        return std::nullopt;
    }
    if (*type == "tool_use") {
        const auto* name = string_member(block, "name");
        // The marks come from the constants listed in kAddedTexts. New wording added here has to
        // be listed there as well, or a search would not know that the text can hold it.
        if (!name) return std::string(kUnnamedToolUse);
        return fmt::format("{}{}{}", kToolUseOpen, *name, kToolUseClose);
    }
    if (*type == "tool_result") {
        const json* content = member(block, "content");
        if (!content) return std::string(kToolResultMark);
        // The mark stands in only for a missing content key. A result whose content is [] gives
        // none and leaves no trace in the text.
        return content_text(*content);
    }
    return std::nullopt;
}

std::optional<std::string> content_text(const json& content) {
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return std::nullopt;
    // Stays none until some block yields text, so [] or an array of images gives none, while one
    // empty text block gives "". The blocks "a", an image and "b" give "a\nb".
    std::optional<std::string> out;
    for (const auto& block : content) {
        auto text = content_block_text(block);
        if (!text) continue;
        if (out) {
            *out += '\n';
            *out += *text;
        } else {
            out = std::move(text);
        }
    }
    return out;
}

std::string content_to_text(const json& content) { return content_text(content).value_or(std::string()); }

// Falls through three places whenever one has no text: a message.content with only thinking blocks
// still lets the top-level content answer.
std::optional<std::string> message_text(const json& line) {
    if (const json* message = member(line, "message")) {
        if (const json* content = member(*message, "content"))
            if (auto text = content_text(*content)) return text;
    }
    if (const json* content = member(line, "content"))
        if (auto text = content_text(*content)) return text;
    if (const json* message = member(line, "message"); message && message->is_string())
        return message->get<std::string>();
    return std::nullopt;
}

bool has_tool_result_block(const json& line) {
    const json* content = line_content(line);
    if (!content || !content->is_array()) return false;
    // Looks at the outer blocks only, and only in the content that line_content picks.
    for (const auto& block : *content) {
        const auto* type = string_member(block, "type");
        if (type && *type == "tool_result") return true;
    }
    return false;
}

bool is_interrupt_marker(std::string_view text) {
    // The whole trimmed text must match, so a prompt that quotes the marker among other words is
    // not an interruption.
    std::string t = core::trim(text);
    return t == "[Request interrupted by user]" || t == "[Request interrupted by user for tool use]";
}

bool is_meta_or_interrupted(const json& line) {
    // Only the boolean true counts for isMeta, whereas interruptedMessageId counts by being
    // present, even as null. The text is flattened last, once the cheap key lookups have not
    // decided.
    if (const json* meta = member(line, "isMeta"); meta && meta->is_boolean() && meta->get<bool>()) return true;
    if (member(line, "interruptedMessageId")) return true;
    auto text = message_text(line);
    return text && is_interrupt_marker(*text);
}

// ContentFacts in the line scan states what this function would produce, so a change to which
// blocks are kept here must be matched there.
std::vector<ChatHistoryBlock> content_blocks(const json& content, std::size_t tool_result_max_chars) {
    std::vector<ChatHistoryBlock> out;
    using Type = ChatHistoryBlock::Type;
    if (content.is_string()) {
        const auto& s = content.get_ref<const std::string&>();
        // Trimming only tests for blank text; the block keeps the original with its surrounding
        // whitespace.
        if (!core::trim(s).empty()) out.push_back({.type = Type::Text, .text = s});
        return out;
    }
    if (!content.is_array()) return out;
    for (const auto& block : content) {
        const auto* type = string_member(block, "type");
        if (!type) continue;
        if (*type == "text") {
            const auto* text = string_member(block, "text");
            if (text && !core::trim(*text).empty()) out.push_back({.type = Type::Text, .text = *text});
        } else if (*type == "thinking") {
            const auto* text = string_member(block, "thinking");
            if (text && !core::trim(*text).empty()) out.push_back({.type = Type::Thinking, .text = *text});
        } else if (*type == "tool_use") {
            const auto* id = string_member(block, "id");
            const auto* name = string_member(block, "name");
            const json* input = member(block, "input");
            // Kept even when fields are missing: the id becomes "", the name "tool" and the input
            // null.
            out.push_back({.type = Type::ToolUse,
                           .id = id ? *id : std::string(),
                           .name = name ? *name : std::string("tool"),
                           .input = input ? *input : json(nullptr)});
        } else if (*type == "tool_result") {
            const auto* id = string_member(block, "tool_use_id");
            const json* is_error = member(block, "is_error");
            const json* inner = member(block, "content");
            std::string text = inner ? content_to_text(*inner) : std::string();
            // The limit applies to the text before the notice is added, so a cut result ends up
            // longer than the limit by the length of that notice.
            if (core::utf8_length(text) > tool_result_max_chars) {
                text = std::string(core::utf8_prefix(text, tool_result_max_chars));
                text += fmt::format("\n\n…[已截断，超过 {} 字符]", tool_result_max_chars);
            }
            out.push_back({.type = Type::ToolResult,
                           .text = std::move(text),
                           .tool_use_id = id ? *id : std::string(),
                           .is_error = is_error && is_error->is_boolean() && is_error->get<bool>()});
        }
    }
    return out;
}

BlockFate thinking_block_kind(const json& block, std::size_t& removed) {
    const auto* type = string_member(block, "type");
    if (type && (*type == "thinking" || *type == "redacted_thinking")) {
        // Only ever added to, never reset, so one counter can total the drops of many lines.
        ++removed;
        return BlockFate::Drop;
    }
    return BlockFate::Keep;
}

std::string image_placeholder_text(const std::vector<SessionMessagePart>& parts) {
    std::string out;
    std::size_t k = 0;
    for (const auto& p : parts) {
        if (p.kind != SessionMessagePart::Kind::Image) continue;
        // The post-increment does two jobs: it is zero for the first image, which gets no leading
        // blank, and it leaves k as the image's number counted from 1. Text parts do not advance
        // it.
        if (k++) out += ' ';
        out += fmt::format("[Image #{}]", k);
    }
    return out;
}

std::string join_text_parts(const std::vector<SessionMessagePart>& parts) {
    std::string out;
    // A flag rather than a test for empty output, so an empty first part still counts: "" and "a"
    // give " a".
    bool first = true;
    for (const auto& p : parts) {
        if (p.kind != SessionMessagePart::Kind::Text) continue;
        if (!first) out += ' ';
        out += p.text;
        first = false;
    }
    return out;
}

std::string command_text_of_message(std::string_view text) {
    std::string t = core::trim(text);
    // The message form gains a slash only when it lacks one, while the name form below is returned
    // as written.
    if (auto inner = wrapped(t, "<command-message>", "</command-message>"))
        return inner->starts_with('/') ? *inner : "/" + *inner;
    if (auto inner = wrapped(t, "<command-name>", "</command-name>")) return *inner;
    return std::string(text);
}

std::optional<std::string> first_user_prompt(bool& caveat, const json& line) {
    std::string type = line_type(line);
    // Other line types return before the flag is touched, so a caveat outlasts any assistant line
    // between it and the command it covers.
    if (type != "user" && type != "human") return std::nullopt;
    std::string text;
    if (const json* content = line_content(line)) {
        if (content->is_string()) {
            text = content->get<std::string>();
        } else if (content->is_array()) {
            bool first = true;
            for (const auto& block : *content) {
                const auto* bt = string_member(block, "type");
                const auto* bx = string_member(block, "text");
                if (!bt || *bt != "text" || !bx) continue;
                if (!first) text += ' ';
                text += *bx;
                first = false;
            }
        }
    }
    text = first_line(text);
    // The flag is read and then cleared on each user line, so a caveat reaches no further than the
    // next one. This has to happen before the returns below, or a skipped line would leave it set.
    const bool caveat_before = caveat;
    caveat = false;
    if (text.starts_with("<local-command-caveat>")) {
        caveat = true;
        return std::nullopt;
    }
    if (is_meta_or_interrupted(line) || text.empty() || has_tool_result_block(line)) return std::nullopt;
    // A command right after a caveat is no prompt. For a caveat line,
    // "<command-name>/clear</command-name>" and "fix the bug", the first two calls give none and
    // the third gives "fix the bug".
    if (caveat_before && (text.starts_with("<command-name>") || text.starts_with("<command-message>")))
        return std::nullopt;
    static constexpr std::array<std::string_view, 10> kWrappers = {
        "<local-command-caveat>", "<local-command-stdout>", "<local-command-stderr>", "<bash-input>",
        "<bash-stdout>",          "<bash-stderr>",          "<system-reminder>",      "<task-notification>",
        "[AGENT-EVENT]",          "This session is being continued from a previous conversation"};
    for (auto prefix : kWrappers)
        if (text.starts_with(prefix)) return std::nullopt;
    return command_text_of_message(text);
}

}  // namespace tarnlex::transcripts::claude_sessions
