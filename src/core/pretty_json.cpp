/*
 * Appends indented JSON to one string as the calls arrive. Each value or key first passes through
 * next_item, which writes the comma, newline and indent using a stack with one flag per open
 * container. Callers must pair every open with its close and follow each key with one value, since
 * nothing here checks the nesting.
 */
#include "core/pretty_json.h"

#include <fmt/format.h>

#include "core/json_utils.h"
#include "core/text.h"

namespace tarnlex::core {

namespace {
constexpr std::size_t kIndent = 2;
}  // namespace

void PrettyJson::next_item() {
    // A value after its key stays on the key's line, and an outermost value gets no newline or
    // indent, so it can be placed after a key in another writer's text.
    if (std::exchange(after_key_, false) || has_items_.empty()) return;
    out_ += has_items_.back() ? ",\n" : "\n";
    has_items_.back() = true;
    // With depth_ 1 and two containers open, the indent is (1 + 2) * 2 = 6 spaces.
    out_.append((depth_ + has_items_.size()) * kIndent, ' ');
}

void PrettyJson::open(char bracket) {
    next_item();
    out_ += bracket;
    has_items_.push_back(false);
}

void PrettyJson::close(char bracket) {
    // Read before the pop, as an empty container closes on the same line: "{}" or "[]". A
    // container must be open here.
    const bool had_items = has_items_.back();
    has_items_.pop_back();
    if (had_items) {
        out_ += '\n';
        out_.append((depth_ + has_items_.size()) * kIndent, ' ');
    }
    out_ += bracket;
}

PrettyJson& PrettyJson::open_object() {
    open('{');
    return *this;
}

PrettyJson& PrettyJson::close_object() {
    close('}');
    return *this;
}

PrettyJson& PrettyJson::open_array() {
    open('[');
    return *this;
}

PrettyJson& PrettyJson::close_array() {
    close(']');
    return *this;
}

PrettyJson& PrettyJson::key(std::string_view name) {
    // A key is a name of this program's, in ASCII: no check for UTF-8 needed.
    next_item();
    append_json_string(out_, name);
    out_ += ": ";
    after_key_ = true;
    return *this;
}

PrettyJson& PrettyJson::text(std::string_view value) {
    next_item();
    // Bytes that are not UTF-8 come out as the document writes them: each as U+FFFD.
    if (is_valid_utf8(value)) append_json_string(out_, value);
    else out_ += dump_json(nlohmann::json(std::string(value)), -1, JsonText::utf8_replaced);
    return *this;
}

PrettyJson& PrettyJson::text_or_null(const std::optional<std::string_view>& value) { return value ? text(*value) : null(); }

PrettyJson& PrettyJson::number(std::int64_t value) {
    next_item();
    fmt::format_to(std::back_inserter(out_), "{}", value);
    return *this;
}

PrettyJson& PrettyJson::flag(bool value) {
    next_item();
    out_ += value ? "true" : "false";
    return *this;
}

PrettyJson& PrettyJson::null() {
    next_item();
    out_ += "null";
    return *this;
}

PrettyJson& PrettyJson::written(std::string_view value) {
    next_item();
    out_ += value;
    return *this;
}

std::string PrettyJson::take() {
    // depth_ is kept, so the writer can be used again at the same depth.
    has_items_.clear();
    after_key_ = false;
    return std::exchange(out_, {});
}

}  // namespace tarnlex::core
