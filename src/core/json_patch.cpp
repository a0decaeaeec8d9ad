#include "core/json_patch.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "core/files.h"
#include "core/json_utils.h"

namespace tarnlex::core {
namespace {

using Json = nlohmann::ordered_json;

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct Element;

// Where a value lies in the original text, and for a container where each of its elements does.
struct Node {
    Span text;
    char kind = 'v';  // '{', '[' or 'v' for anything else
    std::vector<Element> elements;
};

// One member of an object (or element of an array, without key and colon), with the text around it.
struct Element {
    Span lead;   // from after '{', '[' or ',' up to the key (or value)
    Span key;    // the key's literal
    Span colon;  // from the key's end up to the value
    std::string name;
    Node value;
    Span after;  // from the value's end up to ',' or the closing bracket
};

// Walks text the parser already accepted; a repeated key makes it give up.
class Scanner {
public:
    explicit Scanner(std::string_view text) : t_(text) {}

    std::size_t skip_space(std::size_t i) const {
        while (i < t_.size() && std::strchr(" \t\r\n", t_[i]) && t_[i] != '\0') ++i;
        return i;
    }

    std::optional<Node> value(std::size_t& i) {
        Node node;
        node.text.begin = i;
        const char c = t_[i];
        if (c == '{' || c == '[') {
            node.kind = c;
            const char close = c == '{' ? '}' : ']';
            ++i;
            if (std::size_t j = skip_space(i); t_[j] == close) {
                i = j + 1;
                node.text.end = i;
                return node;
            }
            std::set<std::string> names;
            while (true) {
                Element e;
                e.lead = {i, skip_space(i)};
                i = e.lead.end;
                if (c == '{') {
                    e.key.begin = i;
                    string_end(i);
                    e.key.end = i;
                    e.name = parse_ordered_json(t_.substr(e.key.begin, e.key.end - e.key.begin)).get<std::string>();
                    if (!names.insert(e.name).second) return std::nullopt;
                    e.colon = {i, skip_space(skip_space(i) + 1)};
                    i = e.colon.end;
                }
                auto inner = value(i);
                if (!inner) return std::nullopt;
                e.value = std::move(*inner);
                e.after = {i, skip_space(i)};
                i = e.after.end;
                node.elements.push_back(std::move(e));
                if (t_[i++] != ',') break;
            }
        } else if (c == '"') {
            string_end(i);
        } else {
            while (i < t_.size() && !std::strchr(",]} \t\r\n", t_[i])) ++i;
        }
        node.text.end = i;
        return node;
    }

private:
    void string_end(std::size_t& i) const {
        for (++i; t_[i] != '"'; ++i)
            if (t_[i] == '\\') ++i;
        ++i;
    }
    std::string_view t_;
};

// Equal as JSON values, whatever the order of object members.
bool same(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same(*it, *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

// The indentation a lead ends with: what follows its last line break; none without one.
std::optional<std::string_view> indentation(std::string_view lead) {
    auto nl = lead.rfind('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    return lead.substr(nl + 1);
}

class Patcher {
public:
    Patcher(std::string_view text, std::string unit) : t_(text), unit_(std::move(unit)) {}

    std::string render(const Node& node, const Json& was, const Json& now, std::string_view base) {
        if (same(was, now)) return std::string(piece(node.text));
        const bool object = node.kind == '{' && now.is_object();
        const bool array = node.kind == '[' && now.is_array();
        if ((!object && !array) || node.elements.empty()) return fresh(now, base, unit_.empty());
        const Element& model = node.elements.back();
        const std::string_view model_lead = piece(model.lead);
        const auto model_indent = indentation(model_lead);
        // A lone inline member's lead is empty: a new one after it is spaced as its colon is.
        std::string lead(model_lead);
        if (!model_indent && model_lead.empty() && object && now.contains(model.name) && piece(model.colon).ends_with(' ')) lead = " ";
        const std::string_view child_base = model_indent.value_or(base);

        std::string out(1, node.kind);
        bool first = true;
        auto separate = [&] {
            if (!first) out += ',';
            first = false;
        };
        for (std::size_t i = 0; i < node.elements.size(); ++i) {
            const Element& e = node.elements[i];
            const Json* next = object ? (now.contains(e.name) ? &now.at(e.name) : nullptr) : (i < now.size() ? &now.at(i) : nullptr);
            if (!next) continue;
            separate();
            out += piece(e.lead);
            if (object) out += piece({e.key.begin, e.colon.end});
            const Json& before = object ? was.at(e.name) : was.at(i);
            out += render(e.value, before, *next, indentation(piece(e.lead)).value_or(base));
            if (&e != &model) out += piece(e.after);
        }
        const bool inline_model = !model_indent;
        if (object) {
            for (auto it = now.begin(); it != now.end(); ++it) {
                if (was.contains(it.key())) continue;
                separate();
                out += lead;
                out += dump_json(Json(it.key()));
                out += piece(model.colon);
                out += fresh(*it, child_base, inline_model);
            }
        } else {
            for (std::size_t i = node.elements.size(); i < now.size(); ++i) {
                separate();
                out += lead;
                out += fresh(now.at(i), child_base, inline_model);
            }
        }
        if (!first) out += piece(model.after);
        out += node.kind == '{' ? '}' : ']';
        return out;
    }

private:
    std::string_view piece(Span s) const { return t_.substr(s.begin, s.end - s.begin); }

    // A value the original does not have, laid out in the file's indentation below `base`.
    std::string fresh(const Json& value, std::string_view base, bool compact) const {
        if (compact || unit_.empty()) return dump_json(value);
        const std::string lines = dump_json(value, 1);
        std::string out;
        std::size_t start = 0;
        for (bool first = true; start <= lines.size(); first = false) {
            auto end = lines.find('\n', start);
            if (end == std::string::npos) end = lines.size();
            std::string_view line(lines.data() + start, end - start);
            if (!first) {
                out += '\n';
                out += base;
                const auto depth = line.find_first_not_of(' ');
                for (std::size_t d = 0; d < depth && depth != std::string_view::npos; ++d) out += unit_;
                line.remove_prefix(depth == std::string_view::npos ? 0 : depth);
            }
            out += line;
            start = end + 1;
        }
        return out;
    }

    std::string_view t_;
    std::string unit_;
};

template <class Value>
std::string json_text_over_impl(const std::filesystem::path& path, const Value& value) {
    if (auto existing = read_file(path)) {
        if (auto patched = patch_json_text(*existing, parse_ordered_json(dump_json(value)))) return *patched;
    }
    return dump_json(value, 2);
}

}  // namespace

std::optional<std::string> patch_json_text(std::string_view original, const Json& updated) {
    Json was = parse_ordered_json(original);
    if (was.is_discarded()) return std::nullopt;
    Scanner scan(original);
    std::size_t at = scan.skip_space(0);
    const std::size_t start = at;
    auto top = scan.value(at);
    if (!top) return std::nullopt;
    // The file's indentation step, from its first member on a line of its own; a file without
    // one is compact, an empty one takes our own two spaces.
    std::string unit = "  ";
    if (!top->elements.empty()) unit = std::string(indentation(original.substr(top->elements.front().lead.begin,
                                                                               top->elements.front().lead.end -
                                                                                   top->elements.front().lead.begin))
                                                       .value_or(""));
    Patcher patcher(original, unit);
    std::string out(original.substr(0, start));
    out += patcher.render(*top, was, updated, "");
    out += original.substr(top->text.end);
    return out;
}

std::string json_text_over(const std::filesystem::path& path, const nlohmann::json& value) {
    return json_text_over_impl(path, value);
}

std::string json_text_over(const std::filesystem::path& path, const nlohmann::ordered_json& value) {
    return json_text_over_impl(path, value);
}

}  // namespace tarnlex::core
