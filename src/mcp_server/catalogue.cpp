/*
 * Turns field tables into the JSON Schema shown to clients, a decoder for tool arguments and the
 * params sent over the bridge. Adding a tool checks its name, takes the schema of its record and
 * stores both as a route. A call looks the name up, decodes the arguments against the record and
 * builds the params, so bad input ends as an invalid-params error before the bridge is used.
 * Schemas sit in a process-wide cache keyed by record address, and the tool list is built once, so
 * tools must be added before the first listing.
 */
#include "mcp_server/catalogue.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/log.h"
#include "mcp_server/protocol.h"

namespace tarnlex::mcp_server {

namespace {

using nlohmann::json;

const char* const kMetaSchema = "https://json-schema.org/draft/2020-12/schema";

// ---- schemas ----

json single_type(const Field& field) {
    switch (field.kind) {
        case FieldKind::text: return "string";
        case FieldKind::boolean: return "boolean";
        case FieldKind::u16:
        case FieldKind::u32:
        case FieldKind::u64:
        case FieldKind::i64: return "integer";
        case FieldKind::f64: return "number";
        case FieldKind::text_list:
        case FieldKind::item_list: return "array";
        case FieldKind::any: return nullptr;
    }
    return nullptr;
}

// Schema of one field. With array_of_objects set, the kind is ignored and null is not admitted,
// even for an optional field. A field of kind any gets no type at all, so every value passes.
json property_schema(const Field& field, bool nested) {
    json p = {{"description", field.description}};
    if (field.array_of_objects) {
        p["type"] = "array";
        p["items"] = {{"type", "object"}};
    } else if (field.kind != FieldKind::any) {
        json type = single_type(field);
        // Null is admitted only where decode_record treats it as absent: an optional field without
        // a fallback. LimitOnly's limit becomes ["integer", "null"] with range 0 to 4294967295 and
        // default null.
        p["type"] = field.required || !field.fallback.is_null() ? type : json::array({type, "null"});
        // Ranges as plain JSON Schema: strict validators (Ajv with strict: true) refuse formats
        // they do not know, such as "uint32".
        switch (field.kind) {
            case FieldKind::u16:
                p["minimum"] = 0;
                p["maximum"] = std::numeric_limits<std::uint16_t>::max();
                break;
            case FieldKind::u32:
                p["minimum"] = 0;
                p["maximum"] = std::numeric_limits<std::uint32_t>::max();
                break;
            case FieldKind::u64:
                p["minimum"] = 0;
                p["maximum"] = std::numeric_limits<std::uint64_t>::max();
                break;
            case FieldKind::i64:
                p["minimum"] = std::numeric_limits<std::int64_t>::min();
                p["maximum"] = std::numeric_limits<std::int64_t>::max();
                break;
            case FieldKind::text_list: p["items"] = {{"type", "string"}}; break;
            // The item pointer must be set here, as its name is read through it. The reference
            // resolves from the schema's root, which is why make_schema attaches the definitions
            // there.
            case FieldKind::item_list: p["items"] = {{"$ref", "#/$defs/" + field.item->name}}; break;
            default: break;
        }
    }
    if (!field.required && !nested) p["default"] = field.fallback;
    return p;
}

// properties and required of a record, and its item records into defs.
void describe_fields(const Record& record, json& into, json& defs) {
    json properties = json::object();
    json required = json::array();
    for (const auto& field : record.fields) {
        // Whether the record is an item decides if defaults are shown, so a shared item record is
        // described the same way wherever it is nested.
        properties[field.key] = property_schema(field, record.item);
        if (field.required) required.push_back(field.key);
        // Definitions are keyed by name, so two different item records must not share one: the
        // second would silently get the first's schema.
        if (field.kind == FieldKind::item_list && field.item && !defs.contains(field.item->name)) {
            json item = {{"type", "object"}};
            // The definition is stored only after this recursion returns, so an item record must
            // not contain itself, directly or through another; the check above would not stop it.
            describe_fields(*field.item, item, defs);
            defs[field.item->name] = std::move(item);
        }
    }
    // Empty members are left out: a record without fields yields just the schema address, title
    // and type.
    if (!properties.empty()) into["properties"] = std::move(properties);
    if (!required.empty()) into["required"] = std::move(required);
}

json make_schema(const Record& record) {
    json schema = {{"$schema", kMetaSchema}, {"title", record.name}, {"type", "object"}};
    json defs = json::object();
    describe_fields(record, schema, defs);
    if (!defs.empty()) schema["$defs"] = std::move(defs);
    return schema;
}

// ---- decoding ----

// What the decoder says it found.
std::string unexpected(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_float: {
            std::string text = fmt::format("{}", value.get<double>());
            // Keeps a whole number recognisable as a float: a text of 3 becomes 3.0. Texts with a
            // point or an exponent stay as they are, and the n catches nan and inf.
            if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
            return "floating point `" + text + "`";
        }
        case json::value_t::string: {
            std::string out = "string \"";
            // Read as unsigned so that UTF-8 bytes from 0x80 up compare above 0x20 and pass
            // through unchanged; as negative chars they would be escaped as control characters.
            for (unsigned char c : value.get_ref<const std::string&>()) {
                switch (c) {
                    case '"': out += "\\\""; break;
                    case '\\': out += "\\\\"; break;
                    case '\n': out += "\\n"; break;
                    case '\r': out += "\\r"; break;
                    case '\t': out += "\\t"; break;
                    default:
                        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                        else out += static_cast<char>(c);
                }
            }
            return out + "\"";
        }
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "unknown";
    }
}

std::string expected_name(const Field& field) {
    switch (field.kind) {
        case FieldKind::text: return "a string";
        case FieldKind::boolean: return "a boolean";
        case FieldKind::u16: return "u16";
        case FieldKind::u32: return "u32";
        case FieldKind::u64: return "u64";
        case FieldKind::i64: return "i64";
        case FieldKind::f64: return "f64";
        case FieldKind::text_list:
        case FieldKind::item_list: return "a sequence";
        case FieldKind::any: return "any value";
    }
    return {};
}

std::unexpected<std::string> invalid_type(const json& found, const std::string& wanted) {
    return std::unexpected("invalid type: " + unexpected(found) + ", expected " + wanted);
}

std::expected<json, std::string> decode_record(const Record& record, const json& object);
std::expected<json, std::string> decode_value(const Field& field, const json& value);

// An item given as its field values in field order.
std::expected<json, std::string> decode_positional(const Record& record, const json& values) {
    if (values.size() > record.fields.size())
        return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", values.size()));
    json decoded = json::object();
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        const Field& field = record.fields[i];
        if (i >= values.size()) {
            if (!field.required) continue;
            return std::unexpected(
                fmt::format("invalid length {}, expected struct {} with {} elements", i, record.name, record.fields.size()));
        }
        // A null holds the place of an optional field, so that later ones can still be given; the
        // key is left out of the result.
        if (values[i].is_null() && !field.required) continue;
        auto value = decode_value(field, values[i]);
        if (!value) return value;
        decoded[field.key] = std::move(*value);
    }
    return decoded;
}

// Tells a wrong number from a wrong type. For u16, 70000 gives "invalid value: integer `70000`,
// expected u16", while the string "7" gives "invalid type".
std::expected<json, std::string> decode_unsigned(const Field& field, const json& value, std::uint64_t max) {
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > max)
            return std::unexpected("invalid value: " + unexpected(value) + ", expected " + expected_name(field));
        return value;
    }
    // The JSON parser stores non-negative integers as unsigned, so a parsed integer that gets here
    // is negative. is_number_integer is also true for unsigned values, so this test must come
    // second.
    if (value.is_number_integer())
        return std::unexpected("invalid value: " + unexpected(value) + ", expected " + expected_name(field));
    return invalid_type(value, expected_name(field));
}

// Checks one value against the field's kind and returns it, rebuilt for lists and f64. The first
// failure ends the whole decode, and its message does not name the field.
std::expected<json, std::string> decode_value(const Field& field, const json& value) {
    switch (field.kind) {
        case FieldKind::any: return value;
        case FieldKind::text:
            if (value.is_string()) return value;
            return invalid_type(value, expected_name(field));
        case FieldKind::boolean:
            if (value.is_boolean()) return value;
            return invalid_type(value, expected_name(field));
        case FieldKind::u16: return decode_unsigned(field, value, std::numeric_limits<std::uint16_t>::max());
        case FieldKind::u32: return decode_unsigned(field, value, std::numeric_limits<std::uint32_t>::max());
        case FieldKind::u64: return decode_unsigned(field, value, std::numeric_limits<std::uint64_t>::max());
        case FieldKind::i64:
            // A signed value already fits i64; only the unsigned form can exceed
            // 9223372036854775807 and needs the range check below.
            if (value.is_number_integer() && !value.is_number_unsigned()) return value;
            if (value.is_number_unsigned()) {
                if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return std::unexpected("invalid value: " + unexpected(value) + ", expected i64");
                return value;
            }
            return invalid_type(value, expected_name(field));
        case FieldKind::f64:
            // Integers are accepted and turned into floating point, so 3 is passed on as 3.0;
            // above 2^53 an integer may lose precision.
            if (value.is_number()) return json(value.get<double>());
            return invalid_type(value, expected_name(field));
        case FieldKind::text_list:
        case FieldKind::item_list: {
            if (!value.is_array()) return invalid_type(value, expected_name(field));
            json out = json::array();
            for (const auto& element : value) {
                if (field.kind == FieldKind::text_list) {
                    if (!element.is_string()) return invalid_type(element, "a string");
                    out.push_back(element);
                } else if (field.item == nullptr) {
                    out.push_back(element);
                } else if (element.is_array()) {
                    auto item = decode_positional(*field.item, element);
                    if (!item) return item;
                    out.push_back(std::move(*item));
                } else if (!element.is_object()) {
                    return invalid_type(element, "struct " + field.item->name);
                } else {
                    auto item = decode_record(*field.item, element);
                    if (!item) return item;
                    out.push_back(std::move(*item));
                }
            }
            return out;
        }
    }
    return value;
}

// Fills an object with the known members and then looks for missing ones. A wrong type is
// therefore reported before a missing required field, whichever comes first in the table.
std::expected<json, std::string> decode_record(const Record& record, const json& object) {
    json decoded = json::object();
    // Members in ascending key order (the value model keeps them so): the first bad one wins.
    for (const auto& [key, value] : object.items()) {
        const Field* field = nullptr;
        for (const auto& f : record.fields)
            if (f.key == key) field = &f;
        // Unknown members are ignored, not refused, and do not reach the decoded result.
        if (field == nullptr) continue;
        // Such a null counts as absent. For a required field, or one with a fallback, it goes on
        // to decode_value and fails there, unless the kind is any.
        if (value.is_null() && !field->required && field->fallback.is_null()) continue;
        auto result = decode_value(*field, value);
        if (!result) return result;
        decoded[key] = std::move(*result);
    }
    for (const auto& field : record.fields)
        if (field.required && !decoded.contains(field.key)) return std::unexpected("missing field `" + field.key + "`");
    return decoded;
}

// The name rules a client library checks; a breach is told, not refused.
void check_tool_name(const std::string& name) {
    std::vector<std::string> reasons;
    if (name.empty()) reasons.push_back("name is empty");
    if (name.size() > 128) reasons.push_back("name exceeds 128 characters");
    bool bad_char = false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') bad_char = true;
    if (bad_char) reasons.push_back("name contains characters other than A-Z, a-z, 0-9, '_', '-', '.'");
    if (!name.empty() && (name.front() == '-' || name.front() == '.' || name.back() == '-' || name.back() == '.'))
        reasons.push_back("name starts or ends with '-' or '.'");
    if (reasons.empty()) return;
    std::string joined;
    for (const auto& r : reasons) joined += (joined.empty() ? "" : "; ") + r;
    core::log::warn("tarnlex_mcp::tool_router", "Tool name validation warning for {}: {}", name, joined);
}

RpcError invalid_params(std::string message) { return RpcError{rpc::kInvalidParams, std::move(message), nullptr}; }

}  // namespace

// The shared records are function-local statics: built on first use, thread-safe, and at one
// address for the rest of the run, as the schema cache needs.
const Record& no_args_record() {
    static const Record record{"NoArgs", {}};
    return record;
}

const Record& id_only_record() {
    static const Record record{"IdOnly", {{"id", FieldKind::text, true, "资源 id（如 session id）"}}};
    return record;
}

const Record& limit_only_record() {
    static const Record record{"LimitOnly", {{"limit", FieldKind::u32, false, "默认 10。"}}};
    return record;
}

// The address is the key, so a record must outlive its use here and stay unchanged: a changed one,
// or another at a reused address, would get the old schema.
std::shared_ptr<const json> input_schema(const Record& record) {
    static std::shared_mutex lock;
    static std::unordered_map<const Record*, std::shared_ptr<const json>> cache;
    {
        std::shared_lock read(lock);
        if (auto it = cache.find(&record); it != cache.end()) return it->second;
    }
    // Built outside the lock so that readers are not held up. Two threads may both build it;
    // emplace keeps the first, and both return that one.
    auto schema = std::make_shared<const json>(make_schema(record));
    std::unique_lock write(lock);
    return cache.emplace(&record, std::move(schema)).first->second;
}

std::expected<json, std::string> decode_arguments(const Record& record, const json& arguments) {
    // Arguments that are not an object, such as null or an array, count as empty: a record without
    // required fields accepts them, and others report the missing field.
    return decode_record(record, arguments.is_object() ? arguments : json::object());
}

// Goes by the record, not by the decoded members, so each field is sent. LimitOnly decoded from {}
// gives {"limit": null}; if limit is renamed to count, a 5 is sent as {"count": 5}.
json default_params(const Record& record, const json& decoded, const std::map<std::string, std::string>& renamed) {
    json params = json::object();
    for (const auto& field : record.fields) {
        auto name = renamed.find(field.key);
        auto value = decoded.find(field.key);
        params[name == renamed.end() ? field.key : name->second] = value == decoded.end() ? field.fallback : *value;
    }
    return params;
}

void Catalogue::add(ToolDef tool) {
    check_tool_name(tool.name);
    auto schema = input_schema(*tool.record);
    // Copied first because the tool, with its name, is moved into the route in the same call. A
    // second tool of the same name replaces the first.
    auto name = tool.name;
    tools_.insert_or_assign(std::move(name), Route{std::move(tool), std::move(schema)});
}

const json& Catalogue::list() const {
    // Concurrent first callers wait for one build, and later ones read the finished list without a
    // lock. This does not guard the tool map, so add must not run alongside.
    std::call_once(listed_, [this] {
        list_ = json::array();
        for (const auto& [name, route] : tools_)
            list_.push_back({{"name", name}, {"description", route.def.description}, {"inputSchema", *route.schema}});
    });
    return list_;
}

// Shared by both ways of calling, so they refuse with the same errors. The name is checked before
// the arguments are looked at.
std::expected<json, RpcError> Catalogue::params_of(const std::string& name, const json& arguments) const {
    auto it = tools_.find(name);
    if (it == tools_.end()) return std::unexpected(invalid_params("tool not found"));
    const ToolDef& def = it->second.def;
    auto decoded = decode_arguments(*def.record, arguments);
    if (!decoded) return std::unexpected(invalid_params("failed to deserialize parameters: " + decoded.error()));
    // A tool's own function gets only the decoded fields, so it must deal with absent ones itself;
    // default_params fills them in.
    return def.params ? def.params(*decoded) : default_params(*def.record, *decoded);
}

// The coroutine takes references and starts only when awaited, so the bridge, name and arguments
// must live until it finishes.
boost::asio::awaitable<std::expected<ToolResult, RpcError>> Catalogue::call(McpHostBridge& bridge,
                                                                           const std::string& name,
                                                                           const json& arguments) const {
    auto params = params_of(name, arguments);
    if (!params) co_return std::unexpected(std::move(params.error()));
    co_return co_await bridge_call(bridge, name, std::move(*params));
}

std::optional<std::expected<ToolResult, RpcError>> Catalogue::call_at_once(McpHostBridge& bridge, const std::string& name,
                                                                           const json& arguments) const {
    auto params = params_of(name, arguments);
    if (!params) return std::unexpected(std::move(params.error()));
    auto result = bridge.call_at_once(name, *params);
    // Empty means no answer yet, not failure. The params built here are dropped, and call()
    // decodes the arguments again.
    if (!result) return std::nullopt;
    return std::move(*result);
}

}  // namespace tarnlex::mcp_server
