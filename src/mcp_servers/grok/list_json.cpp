// The listing `grok mcp list --json` prints, read strictly: every object is checked for a member
// given twice while it is parsed, since a DOM would silently keep one of the two.
#include <algorithm>
#include <fmt/format.h>
#include <set>

#include "core/limits.h"
#include "core/say.h"
#include "core/text.h"
#include "mcp_servers/grok/servers.h"

namespace tarnlex::mcp_servers::grok {
namespace {

// Builds the document like nlohmann's own DOM parser, refusing repeated keys.
class GrokStrictDomSax : public nlohmann::json_sax<json> {
public:
    // Each callback returns true to go on; returning false makes sax_parse stop and return false.
    bool null() override { return add(nullptr); }
    bool boolean(bool v) override { return add(v); }
    bool number_integer(number_integer_t v) override { return add(v); }
    bool number_unsigned(number_unsigned_t v) override { return add(v); }
    bool number_float(number_float_t v, const string_t&) override { return add(v); }
    bool string(string_t& v) override { return add(v); }
    bool binary(binary_t& v) override { return add(json::binary(v)); }
    bool start_object(std::size_t) override { return open(json::object()); }
    // Keys are compared within one object only: {"a":1,"a":2} is refused, {"a":{"a":1}} is not.
    // The key is then kept until its value arrives, when place uses it.
    bool key(string_t& k) override {
        if (!levels_.back().keys.insert(k).second) {
            error = fmt::format("duplicate field `{}`", k);
            return false;
        }
        levels_.back().key = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    // Called for syntax errors only. When key or open stops the parse, this is not called, so the
    // error they set stays.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }

    // Complete only when sax_parse returned true; after a stop it holds whatever was built so far.
    json root;
    std::string error;

private:
    // One open container. value points into the tree under root and stays valid while the level is
    // open, because its parent receives no further element until it closes, so no array holding it
    // can reallocate.
    struct Level {
        json* value;
        std::set<std::string> keys;
        std::string key;
    };
    // Puts a value where the parse stands and returns its address in the tree: root when nothing
    // is open, the end of an open array, or the member named by the last key of an open object.
    json* place(json v) {
        if (levels_.empty()) {
            root = std::move(v);
            return &root;
        }
        auto& top = levels_.back();
        if (top.value->is_array()) {
            top.value->push_back(std::move(v));
            return &top.value->back();
        }
        auto& slot = (*top.value)[top.key];
        slot = std::move(v);
        return &slot;
    }
    bool add(json v) {
        place(std::move(v));
        return true;
    }
    bool open(json container) {
        // The test runs before the push, so exactly kJsonMaxDepth nested containers are accepted
        // and the next one is refused. Scalars do not count as a level.
        if (levels_.size() >= core::limits::kJsonMaxDepth) {
            error = fmt::format("nesting deeper than {} levels", core::limits::kJsonMaxDepth);
            return false;
        }
        // place runs before push_back, so the container is attached to its parent while the parent
        // is still on top.
        levels_.push_back({place(std::move(container)), {}, {}});
        return true;
    }
    bool close() {
        // The container is already in the tree, so closing only drops its bookkeeping.
        levels_.pop_back();
        return true;
    }
    std::vector<Level> levels_;
};

// A member of one type or, where allowed, null; anything else fails the listing.
enum class GrokKind { String, Bool, StringArray, StringObject };

// Empty arrays and objects pass, since all_of holds for no elements. For an object the iterators
// yield the member values, so only those are tested.
bool grok_has_kind(const json& v, GrokKind kind) {
    switch (kind) {
        case GrokKind::String: return v.is_string();
        case GrokKind::Bool: return v.is_boolean();
        case GrokKind::StringArray:
            return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
        case GrokKind::StringObject:
            return v.is_object() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
    }
    return false;
}

// Completes the "expected ..." part of the message from grok_member.
const char* grok_kind_name(GrokKind kind) {
    switch (kind) {
        case GrokKind::String: return "a string";
        case GrokKind::Bool: return "a boolean";
        case GrokKind::StringArray: return "an array of strings";
        case GrokKind::StringObject: return "a map of strings";
    }
    return "";
}

// The member when present and not null; an error for a wrong type.
Fallible<const json*> grok_member(const json& entry, const char* name, GrokKind kind, bool nullable) {
    auto it = entry.find(name);
    // A null pointer stands for absent, which is not an error. With nullable false a null falls
    // through to the type check and fails: "url": null counts as absent, "scope": null fails the
    // listing.
    if (it == entry.end() || (nullable && it->is_null())) return static_cast<const json*>(nullptr);
    if (!grok_has_kind(*it, kind)) return std::unexpected(fmt::format("invalid type for `{}`: expected {}", name, grok_kind_name(kind)));
    // Points into entry, so it must not outlive the parsed document.
    return &*it;
}

// The first bad member ends the row with an error. Members not asked for here are ignored, and
// index counts from 0.
Fallible<ServerRow> grok_row_of(const json& entry, std::size_t index) {
    if (!entry.is_object()) return std::unexpected(fmt::format("entry {}: expected an object", index));
    const auto* name = TRY(grok_member(entry, "name", GrokKind::String, false));
    // Reached only when name is absent; a null name already failed as a wrong type.
    if (!name) return std::unexpected(fmt::format("entry {}: missing field `name`", index));
    ServerRow row;
    row.name = name->get<std::string>();
    if (const auto* scope = TRY(grok_member(entry, "scope", GrokKind::String, false))) row.scope = scope->get<std::string>();
    // Covers an absent scope as well as an empty string.
    if (row.scope.empty()) row.scope = "user";
    // The listing says enabled and the row says disabled, so the value is inverted. Without the
    // member the default of the row stands.
    if (const auto* enabled = TRY(grok_member(entry, "enabled", GrokKind::Bool, false))) row.disabled = !enabled->get<bool>();
    if (const auto* command = TRY(grok_member(entry, "command", GrokKind::String, true))) row.command = command->get<std::string>();
    if (const auto* args = TRY(grok_member(entry, "args", GrokKind::StringArray, true)))
        row.args = args->get<std::vector<std::string>>();
    if (const auto* env = TRY(grok_member(entry, "env", GrokKind::StringObject, true))) row.env = env->get<StringMap>();
    if (const auto* url = TRY(grok_member(entry, "url", GrokKind::String, true))) row.url = url->get<std::string>();
    if (const auto* headers = TRY(grok_member(entry, "headers", GrokKind::StringObject, true)))
        row.headers = headers->get<StringMap>();
    const auto* type = TRY(grok_member(entry, "type", GrokKind::String, true));
    if (type && !core::is_blank(type->get_ref<const std::string&>())) {
        row.server_type = type->get<std::string>();
    } else {
        row.server_type = row.url.empty() ? "stdio" : "http";
    }
    return row;
}

}  // namespace

// Either every entry becomes a row, in the order of the array, or the call fails with one message
// holding the reason.
Fallible<std::vector<ServerRow>> parse_list_json(std::string_view text) {
    GrokStrictDomSax sax;
    // sax_parse is strict by default, so text after the closing bracket also fails.
    const bool parsed = json::sax_parse(text, &sax);
    auto fail = [](const std::string& why) { return std::unexpected(core::say("mcp_servers.grok_list_unparsed", "解析 MCP 列表失败: {reason}", {why})); };
    // The fallback covers a parse that stopped without leaving a message.
    if (!parsed) return fail(sax.error.empty() ? std::string("invalid JSON") : sax.error);
    if (!sax.root.is_array()) return fail("expected an array");
    std::vector<ServerRow> rows;
    for (std::size_t i = 0; i < sax.root.size(); ++i) {
        auto row = grok_row_of(sax.root[i], i);
        // One bad entry discards the rows built before it.
        if (!row) return fail(row.error());
        rows.push_back(std::move(*row));
    }
    return rows;
}

}  // namespace tarnlex::mcp_servers::grok
