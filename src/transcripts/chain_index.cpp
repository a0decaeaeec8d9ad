/*
 * Turns transcript lines into a tree of uuids and picks out the newest path under each root. A SAX
 * pass pulls a few strings from a line into a LineHead, index_line folds the heads into a
 * ChainIndex in file order, and active_branch_uuids then walks the parent links of the finished
 * index. Both collectors go through index_line and so share its rules. File order matters: it
 * settles which duplicate wins, which of two equal timestamps counts as newer, and whether a
 * non-message line joins the branch.
 */
#include "transcripts/chain_index.h"

#include "core/json_utils.h"
#include "core/text.h"
#include "transcripts/line_text.h"

namespace tarnlex::transcripts::claude_sessions {
namespace {

using json = nlohmann::json;

// Collects the wanted top-level strings; everything nested is only stepped over.
class HeadSax : public nlohmann::json_sax<json> {
public:
    explicit HeadSax(LineHead& head) : head_(head) {}
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool string(string_t& val) override {
        if (depth_ == 1 && slot_) *slot_ = std::move(val);
        else if (val == "tool_result" && key_at(depth_) == "type") note_result_block();
        return value();
    }
    bool start_object(std::size_t) override {
        if (depth_ == 0) top_is_object_ = true;
        if (depth_ == 1 && key_at(1) == "message") message_is_object_ = true;
        ++depth_;
        if (depth_ < kTracked) keys_[depth_].clear();
        slot_ = nullptr;
        return true;
    }
    bool key(string_t& k) override {
        slot_ = nullptr;
        if (depth_ < kTracked) keys_[depth_] = k;
        if (depth_ == 2 && key_at(1) == "message" && k == "content") message_has_content_ = true;
        if (depth_ != 1) return true;
        // Duplicate keys: the later value wins, as with a full parse.
        std::optional<std::string>* target = nullptr;
        if (k == "type") target = &head_.type;
        else if (k == "uuid") target = &head_.uuid;
        else if (k == "parentUuid") target = &head_.parent_uuid;
        else if (k == "sessionId") target = &head_.session_id;
        else if (k == "timestamp") target = &head_.timestamp;
        else if (k == "leafUuid") target = &head_.leaf_uuid;
        else if (k == "subtype") target = &head_.subtype;
        if (target) {
            // Emptied before the value is seen, so a later duplicate that is not a string leaves
            // nothing behind: "uuid":"a","uuid":null ends with no uuid.
            target->reset();
            slot_ = target;
        }
        return true;
    }
    bool end_object() override {
        --depth_;
        slot_ = nullptr;
        return true;
    }
    bool start_array(std::size_t) override {
        ++depth_;
        // An array sets no keys of its own. Without the clearing, a bare "tool_result" string in
        // it would be paired with a "type" key left by an earlier object at this depth.
        if (depth_ < kTracked) keys_[depth_].clear();
        slot_ = nullptr;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
    bool top_is_object() const { return top_is_object_; }
    // message.content wins when the message object has a content key, as in line_content.
    bool has_tool_result() const { return message_is_object_ && message_has_content_ ? in_message_ : in_top_; }

private:
    // The deepest key needed belongs to a block in message.content: top object 1, message 2,
    // content array 3, block 4. Deeper containers still move depth_, but their keys are not kept.
    static constexpr int kTracked = 5;
    const std::string& key_at(int depth) const {
        static const std::string none;
        return depth >= 0 && depth < kTracked ? keys_[depth] : none;
    }
    // A "type": "tool_result" member of an element of message.content (depth 4) or of the
    // top-level content (depth 3).
    void note_result_block() {
        if (depth_ == 4 && key_at(1) == "message" && key_at(2) == "content") in_message_ = true;
        if (depth_ == 3 && key_at(1) == "content") in_top_ = true;
    }
    std::string keys_[kTracked];
    bool message_is_object_ = false, message_has_content_ = false, in_message_ = false, in_top_ = false;
    bool value() {
        slot_ = nullptr;
        return true;
    }
    LineHead& head_;
    int depth_ = 0;
    bool top_is_object_ = false;
    std::optional<std::string>* slot_ = nullptr;
};

}  // namespace

LineHead read_line_head(std::string_view line) {
    LineHead head;
    if (core::is_blank(line)) return head;
    HeadSax sax(head);
    bool ok = json::sax_parse(line.begin(), line.end(), &sax, nlohmann::detail::input_format_t::json, true);
    // Members may already be filled when the parse fails further on, so a fresh head is returned
    // instead of the partial one. The strict flag above makes text after the JSON value a failure
    // too.
    if (!ok || !sax.top_is_object()) return LineHead{};
    head.object = true;
    head.has_tool_result = sax.has_tool_result();
    return head;
}

void index_line(ChainIndex& index, const LineHead& head) {
    if (!head.object) return;
    // Such a line only moves the leaf pointer, the last one in the file winning; it never becomes
    // a node, even with a uuid.
    if (head.type && *head.type == "last-prompt") {
        if (head.leaf_uuid) index.leaf_uuid = head.leaf_uuid;
        return;
    }
    // Any other line with a uuid becomes a node whatever its type, so parent links that run
    // through non-message lines stay unbroken.
    if (!head.uuid) return;
    if (!index.session_id && head.session_id) index.session_id = head.session_id;
    index.order.push_back(*head.uuid);
    const std::string type = head.type.value_or("");
    index.nodes[*head.uuid] = ChainNode{head.timestamp.value_or(""), head.parent_uuid, std::nullopt,
                                        type == "user" || type == "assistant" || type == "system" || type == "human"};
}

ChainIndex collect_chain_index(const std::vector<std::string_view>& lines) {
    ChainIndex index;
    for (auto line : lines) index_line(index, read_line_head(line));
    return index;
}

ChainIndex read_chain_index(std::istream& in, bool include_prompts) {
    ChainIndex index;
    for (std::string line; std::getline(in, line);) {
        if (core::first_invalid_utf8(line)) break;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        LineHead head = read_line_head(line);
        index_line(index, head);
        // Must follow index_line, which has just replaced the node for this uuid: a repeated uuid
        // loses its earlier prompt text and gets one only from its own line. The full parse is
        // spent on user lines alone.
        if (include_prompts && head.object && head.uuid && head.type && *head.type == "user") {
            json value = core::parse_json(line);
            if (value.is_discarded() || has_tool_result_block(value) || is_meta_or_interrupted(value)) continue;
            auto text = message_text(value);
            if (text && !text->empty()) index.nodes[*head.uuid].prompt_text = std::move(text);
        }
    }
    return index;
}

std::vector<std::string> path_to_root(const ChainIndex& index, const std::string& uuid) {
    std::vector<std::string> path;
    // Bounds the walk when parent links form a loop: with two nodes A and B naming each other, the
    // path from A stops at A, B, A. A parent that has no node is still added, as the last entry.
    const std::size_t cap = index.nodes.size() + 1;
    std::string current = uuid;
    while (path.size() < cap) {
        path.push_back(current);
        auto it = index.nodes.find(current);
        if (it == index.nodes.end() || !it->second.parent_uuid) break;
        current = *it->second.parent_uuid;
    }
    return path;
}

ActiveSet active_branch_uuids(const ChainIndex& index) {
    const std::size_t n = index.nodes.size();
    std::unordered_map<std::string, std::string> root_of;
    root_of.reserve(n);
    std::vector<const std::string*> visited;
    for (const auto& start : index.order) {
        if (root_of.contains(start)) continue;
        visited.clear();
        const std::string* current = &start;
        // Climbs until it meets a uuid whose root is known, or a node without an indexed parent,
        // which is then its own root. The step limit ends a loop, whose members all get the uuid
        // where the walk stopped, so they still count as one tree.
        for (std::size_t steps = 0; steps <= n; ++steps) {
            if (root_of.contains(*current)) break;
            visited.push_back(current);
            auto it = index.nodes.find(*current);
            if (it == index.nodes.end() || !it->second.parent_uuid) break;
            auto parent = index.nodes.find(*it->second.parent_uuid);
            if (parent == index.nodes.end()) break;
            current = &parent->first;
        }
        auto known = root_of.find(*current);
        std::string root = known != root_of.end() ? known->second : *current;
        for (const auto* v : visited) root_of[*v] = root;
    }

    std::unordered_map<std::string, const std::string*> newest;  // root -> newest message uuid
    for (const auto& uuid : index.order) {
        const ChainNode& node = index.nodes.at(uuid);
        if (!node.is_message) continue;
        const std::string& root = root_of.at(uuid);
        // Timestamps are compared as strings, so a missing one ("") loses to any other. On a tie
        // the later line in the file wins, because of >=.
        auto it = newest.find(root);
        if (it == newest.end()) newest.emplace(root, &uuid);
        else if (node.timestamp >= index.nodes.at(*it->second).timestamp) it->second = &uuid;
    }

    std::unordered_set<std::string> active;
    for (const auto& [root, leaf] : newest)
        for (auto& uuid : path_to_root(index, *leaf)) active.insert(std::move(uuid));

    bool all_messages_on = true;
    for (const auto& uuid : index.order)
        if (index.nodes.at(uuid).is_message && !active.contains(uuid)) {
            all_messages_on = false;
            break;
        }
    // With no message left out there is nothing to hide, so no filter is returned; an empty index
    // ends here too.
    if (all_messages_on) return std::nullopt;

    // Adds non-message lines that hang off the branch. One pass in file order also follows chains:
    // if X has an active parent and Y has X as parent, Y joins when it comes after X.
    for (const auto& uuid : index.order) {
        if (active.contains(uuid)) continue;
        const ChainNode& node = index.nodes.at(uuid);
        if (!node.is_message && node.parent_uuid && active.contains(*node.parent_uuid)) active.insert(uuid);
    }
    return active;
}

bool is_on_active_branch(const ActiveSet& active, const nlohmann::json& line) {
    if (!active) return true;
    if (!line.is_object()) return true;
    auto it = line.find("uuid");
    // A line without a string uuid has no place in the tree and is therefore kept, as in the
    // LineHead overload.
    if (it == line.end() || !it->is_string()) return true;
    return active->contains(it->get_ref<const std::string&>());
}

bool is_on_active_branch(const ActiveSet& active, const LineHead& head) {
    if (!active || !head.uuid) return true;
    return active->contains(*head.uuid);
}

}  // namespace tarnlex::transcripts::claude_sessions
