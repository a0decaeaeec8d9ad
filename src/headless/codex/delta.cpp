/*
 * Recognizes a streaming delta line and takes its fields straight from the JSON text, then merges
 * neighbouring deltas. The scan function runs core::scan_json over the line with a DeltaPicker,
 * which maps keys to slots, lends a string buffer per slot and records which slots held a string.
 * Only when the scan is over are the method looked up, the required strings checked and the index
 * chosen. Merging works on the filled fields alone and relies on the count of 1 that the scan
 * sets.
 */
#include "headless/codex/delta.h"

#include "core/json_scan.h"

namespace tarnlex::headless::codex {

namespace {

// Each name must end in "elta", because the scan drops lines without that ending before it looks
// here. An index key other than "contentIndex" is served from summaryIndex, so a third key needs a
// change in the scan too.
constexpr DeltaMethod kDeltaMethods[] = {
    {"item/agentMessage/delta", ChunkKind::AgentMessage, nullptr, false},
    {"item/reasoning/textDelta", ChunkKind::ReasoningText, "contentIndex", false},
    {"item/reasoning/summaryTextDelta", ChunkKind::ReasoningSummaryText, "summaryIndex", false},
    {"item/commandExecution/outputDelta", ChunkKind::CommandOutput, nullptr, true},
    {"item/fileChange/outputDelta", ChunkKind::FileChangeOutput, nullptr, true},
    {"item/plan/delta", ChunkKind::Plan, nullptr, false},
};

// Picks method and the delta fields of params; any other top-level key (an id above all) leaves
// the line to the parser. The assembler has made every line valid UTF-8 already.
struct DeltaPicker {
    enum class Slot { None, Top, Method, Params, Thread, Item, Turn, Text, ContentIndex, SummaryIndex };
    std::string& method;
    DeltaFields& fields;
    // Both are kept because params may precede method in the line: which index applies is known
    // only after the scan.
    std::optional<std::uint64_t> content_index, summary_index;
    unsigned strings = 0;  // a bit per slot that held a string
    bool params_object = false;

    static unsigned bit_of(Slot s) { return 1u << static_cast<unsigned>(s); }

    bool member(Slot object, std::string_view key, Slot& child, unsigned& bit) {
        if (object == Slot::Top) {
            if (key == "method") child = Slot::Method;
            else if (key == "params") child = Slot::Params;
            else if (key != "jsonrpc") return false;
            // "jsonrpc" gets no slot, so it takes the bit of Top, distinct from those of method
            // and params.
            bit = bit_of(child == Slot::None ? Slot::Top : child);
            return true;
        }
        // Below params, a key without a slot is accepted and its value ignored, so an extra field
        // there does not send the line to the parser.
        if (object != Slot::Params) return true;
        if (key == "threadId") child = Slot::Thread;
        else if (key == "itemId") child = Slot::Item;
        else if (key == "turnId") child = Slot::Turn;
        else if (key == "delta") child = Slot::Text;
        else if (key == "contentIndex") child = Slot::ContentIndex;
        else if (key == "summaryIndex") child = Slot::SummaryIndex;
        if (child != Slot::None) bit = bit_of(child);
        return true;
    }
    Slot element(Slot, bool) { return Slot::None; }
    std::string* text(Slot s) {
        switch (s) {
            case Slot::Method: return &method;
            case Slot::Thread: return &fields.thread_id;
            case Slot::Item: return &fields.item_id;
            case Slot::Turn: return fields.turn_id ? &*fields.turn_id : &fields.turn_id.emplace();
            case Slot::Text: return &fields.text;
            default: return nullptr;
        }
    }
    void count(Slot s, std::uint64_t n) {
        if (s == Slot::ContentIndex) content_index = n;
        if (s == Slot::SummaryIndex) summary_index = n;
    }
    void begin(Slot s, core::JsonKind kind) {
        if (s == Slot::Params && kind == core::JsonKind::Object) params_object = true;
    }
    void scalar(Slot s, core::JsonKind kind) {
        if (kind == core::JsonKind::String) strings |= bit_of(s);
    }
    bool has_string(Slot s) const { return strings & bit_of(s); }
};

}  // namespace

const DeltaMethod* delta_method(std::string_view method) {
    for (const auto& d : kDeltaMethods)
        if (d.method == method) return &d;
    return nullptr;
}

const DeltaMethod* scan_delta_notification(std::string_view line, DeltaFields& fields) {
    // Every delta method ends in "elta"; most other lines are passed over at memchr speed.
    if (line.find("elta\"") == std::string_view::npos) return nullptr;
    // Lines are read one at a time on a reader thread; the method's buffer stays warm there.
    thread_local std::string method_buffer;
    DeltaPicker picker{method_buffer, fields};
    using S = DeltaPicker::Slot;
    // A null return can leave `fields` partly overwritten, so its content counts only when a
    // method is returned.
    if (core::scan_json(line, picker) != core::JsonScan::Picked || !picker.has_string(S::Method) || !picker.params_object)
        return nullptr;
    const DeltaMethod* method = delta_method(method_buffer);
    if (!method || !picker.has_string(S::Thread) || !picker.has_string(S::Item) || !picker.has_string(S::Text)) return nullptr;
    // The buffers are reused: without this reset, a line lacking a string turnId would keep the
    // turn of the line read before it.
    if (!picker.has_string(S::Turn)) fields.turn_id.reset();
    fields.index.reset();
    if (method->index_key)
        fields.index = std::string_view(method->index_key) == "contentIndex" ? picker.content_index : picker.summary_index;
    fields.count = 1;
    fields.first_bytes = 0;
    return method;
}

bool join_delta(DeltaFields& run, const DeltaFields& next) {
    if (run.thread_id != next.thread_id || run.item_id != next.item_id || run.turn_id != next.turn_id || run.index != next.index)
        return false;
    // Taken before the append, and only while the run is a single delta. "ab" joined with "cde"
    // gives first_bytes 2 and count 2; a further "f" makes count 3 and leaves first_bytes at 2.
    if (run.count == 1) run.first_bytes = run.text.size();
    run.text += next.text;
    run.count += next.count;
    return true;
}

}  // namespace tarnlex::headless::codex
