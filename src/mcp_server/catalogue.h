#pragma once
// The tool catalogue: argument records declared once as field tables, from which come the input
// schema a client sees, the decoder with its texts and the params sent to the host.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mcp_server/bridge.h"

namespace tarnlex::mcp_server {

enum class FieldKind { text, boolean, u16, u32, u64, i64, f64, text_list, item_list, any };

struct Record;

struct Field {
    std::string key;  // the JSON key, exactly; no aliases
    FieldKind kind = FieldKind::text;
    bool required = false;
    std::string description;
    const Record* item = nullptr;   // the item record of an item_list
    bool array_of_objects = false;  // schema says an array of objects, whatever the kind
    // Not null: the value an absent field is sent as. The schema then admits only the field's own
    // type and shows this default, and a JSON null is a type error.
    nlohmann::json fallback = nullptr;
};

// An argument record. An item record is one nested in a list; its absent optional members are
// left out of what is sent, so they declare no default. An item may also be given as an array of
// its field values in field order, trailing optional ones left out.
struct Record {
    std::string name;
    std::vector<Field> fields;
    bool item = false;
};

// The records several tools share.
const Record& no_args_record();
const Record& id_only_record();
const Record& limit_only_record();

// The draft 2020-12 input schema of a record, made once per record and shared.
std::shared_ptr<const nlohmann::json> input_schema(const Record& record);

// The arguments decoded into the record: the filled fields by key, absent ones left out. A
// failure is the decoder's message ("missing field `id`", "invalid type: ...").
std::expected<nlohmann::json, std::string> decode_arguments(const Record& record, const nlohmann::json& arguments);

// The params of the host call from decoded arguments: every field under its key, null when
// absent. `renamed` maps an argument key to the host's spelling.
nlohmann::json default_params(const Record& record, const nlohmann::json& decoded,
                              const std::map<std::string, std::string>& renamed = {});

struct ToolDef {
    std::string name;
    std::string description;
    const Record* record = nullptr;
    // Decoded arguments to the host's params; absent: default_params.
    std::function<nlohmann::json(const nlohmann::json& decoded)> params;
};

// A JSON-RPC error a handler answers with.
struct RpcError {
    int code = 0;
    std::string message;
    nlohmann::json data;  // null: no data member
};

// The tools of one server, by exact name. The tool families add their definitions; the host
// method of every tool is its own name.
class Catalogue {
public:
    void add(ToolDef tool);
    // The tools/list entries, sorted by name; made once, at the first listing (no tool is added
    // after that).
    const nlohmann::json& list() const;
    // Decodes, builds the params and awaits the bridge; an unknown name or undecodable arguments
    // are protocol errors, everything the host says is a tool result.
    boost::asio::awaitable<std::expected<ToolResult, RpcError>> call(McpHostBridge& bridge, const std::string& name,
                                                                    const nlohmann::json& arguments) const;
    // The same when it needs no waiting: a refusal of the name or the arguments, or a call the
    // bridge answers at once. None: it needs call().
    std::optional<std::expected<ToolResult, RpcError>> call_at_once(McpHostBridge& bridge, const std::string& name,
                                                                    const nlohmann::json& arguments) const;
    bool empty() const { return tools_.empty(); }

private:
    struct Route {
        ToolDef def;
        std::shared_ptr<const nlohmann::json> schema;
    };
    // The host's params of a call, or the protocol error that refuses it.
    std::expected<nlohmann::json, RpcError> params_of(const std::string& name, const nlohmann::json& arguments) const;
    std::map<std::string, Route> tools_;
    mutable std::once_flag listed_;
    mutable nlohmann::json list_;
};

}  // namespace tarnlex::mcp_server
