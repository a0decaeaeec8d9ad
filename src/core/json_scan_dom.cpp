// parse_json_scanned: a document built by the strict scan, as the library's parser builds it.
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/json_scan.h"
#include "core/json_scan_dom.h"
#include "core/json_utils.h"
#include "core/limits.h"

namespace tarnlex::core {
namespace {

// A slot is the node a value goes to; Top is the document itself.
struct DomSlot {
    nlohmann::json* node = nullptr;
    bool top = false;
    static const DomSlot None;
    static const DomSlot Top;
};
inline const DomSlot DomSlot::None{nullptr, false};
inline const DomSlot DomSlot::Top{nullptr, true};

class DomPicker {
public:
    using Slot = DomSlot;
    static constexpr int kMaxDepth = static_cast<int>(limits::kJsonMaxDepth);
    static constexpr bool kCheckUtf8 = true;

    explicit DomPicker(nlohmann::json& root) : root_(root) {}
    // A number the library reads differently from what is written (out of a double's range).
    bool refused = false;

    // Repeated keys: the last value stays, as with the library.
    bool member(Slot object, std::string_view key, Slot& child, unsigned& bit) {
        bit = 0;
        child = Slot{&(*node(object))[std::string(key)], false};
        return true;
    }
    Slot element(Slot array, bool) {
        auto& a = *node(array);
        a.push_back(nullptr);
        return Slot{&a.back(), false};
    }
    std::string* text(Slot s) {
        auto& n = *node(s);
        n = std::string();
        return n.get_ptr<std::string*>();
    }
    void count(Slot, std::uint64_t) {}
    void begin(Slot s, JsonKind kind) { *node(s) = kind == JsonKind::Object ? nlohmann::json::object() : nlohmann::json::array(); }
    void scalar(Slot s, JsonKind kind) {
        if (kind == JsonKind::True) *node(s) = true;
        else if (kind == JsonKind::False) *node(s) = false;
        else if (kind == JsonKind::Null) *node(s) = nullptr;
    }
    // As the library: an integer that fits is signed when negative and unsigned otherwise, any
    // other number a double, which must be finite.
    void number(Slot s, std::string_view t) {
        const char* first = t.data();
        const char* last = t.data() + t.size();
        if (t.find_first_of(".eE") == std::string_view::npos) {
            if (t.front() == '-') {
                std::int64_t v = 0;
                if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
                    *node(s) = v;
                    return;
                }
            } else {
                std::uint64_t v = 0;
                if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
                    *node(s) = v;
                    return;
                }
            }
        }
        double v = 0;
        auto r = std::from_chars(first, last, v);
        // Out of range (including a value too small) is left to the library's own reading.
        if (r.ec != std::errc() || r.ptr != last || !std::isfinite(v)) {
            refused = true;
            return;
        }
        *node(s) = v;
    }

private:
    // A document that is no object is scanned into a scratch value and then left to the library.
    nlohmann::json* node(Slot s) { return s.top ? &root_ : s.node ? s.node : &scratch_; }
    nlohmann::json& root_;
    nlohmann::json scratch_;
};

}  // namespace

std::optional<nlohmann::json> scan_json_object(std::string_view text) {
    nlohmann::json root;
    DomPicker picker(root);
    if (scan_json(text, picker) == JsonScan::Picked && !picker.refused) return root;
    return std::nullopt;
}

nlohmann::json parse_json_scanned(std::string_view text) {
    if (auto scanned = scan_json_object(text)) return std::move(*scanned);
    return parse_json(text);
}

}  // namespace tarnlex::core
