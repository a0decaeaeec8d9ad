#pragma once
// JSON text as dump_json(value, 2, JsonText::utf8_replaced) writes it, written straight from what
// the caller holds, without building the document first: for answers read often, where the
// document cost more than the reading.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlex::core {

// Members come out in the order written: a caller that must match the document's text writes them
// in the document's order, sorted by their bytes.
class PrettyJson {
public:
    // A writer of a value that sits `depth` containers deep in another writer's document.
    explicit PrettyJson(std::size_t depth = 0) : depth_(depth) {}

    PrettyJson& open_object();
    PrettyJson& close_object();
    PrettyJson& open_array();
    PrettyJson& close_array();
    // The next member's key, ASCII text of the program's own; its value follows.
    PrettyJson& key(std::string_view name);

    PrettyJson& text(std::string_view value);
    PrettyJson& text_or_null(const std::optional<std::string_view>& value);
    PrettyJson& number(std::int64_t value);
    PrettyJson& flag(bool value);
    PrettyJson& null();
    // A value another writer wrote at this depth.
    PrettyJson& written(std::string_view value);

    // The text written; the writer is empty afterwards.
    std::string take();

private:
    // Where the next value or key goes: after the separator and the indent of its level.
    void next_item();
    void open(char bracket);
    void close(char bracket);

    std::size_t depth_;
    std::string out_;
    std::vector<bool> has_items_;  // for each open container
    bool after_key_ = false;
};

}  // namespace tarnlex::core
