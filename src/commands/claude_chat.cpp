// The Claude chat commands: thin declarations over the headless chat sessions.
#include "commands/groups.h"
#include "commands/reply_records.h"
#include "core/record_type_of.h"
#include "core/text.h"
#include "headless/claude_stream.h"
#include "ipc/registrar.h"

namespace nlohmann {
// Defines from_json alone, so a StartRequest can be read from the page's JSON but not written back
// through this serializer.
template <>
struct adl_serializer<tarnlex::headless::StartRequest> {
    static void from_json(const json& v, tarnlex::headless::StartRequest& r) {
        namespace ipc = tarnlex::ipc;
        // The session key and the working folder use the required reader.
        r.session_key = ipc::field<std::string>(v, "sessionKey");
        r.cwd = ipc::field<std::string>(v, "cwd");
        // From here on the keys are optional. A missing one is stored as absent, with no default
        // chosen here, so the code that starts the session can tell "not given" from an explicit
        // false.
        r.resume_session_id = ipc::optional_field<std::string>(v, "resumeSessionId");
        r.model = ipc::optional_field<std::string>(v, "model");
        r.permission_mode = ipc::optional_field<std::string>(v, "permissionMode");
        r.include_partial_messages = ipc::optional_field<bool>(v, "includePartialMessages");
        r.skip_permissions = ipc::optional_field<bool>(v, "skipPermissions");
        r.extra_args = ipc::optional_field<std::vector<std::string>>(v, "extraArgs");
    }
};
template <>
struct adl_serializer<tarnlex::headless::UserContentPart> {
    // The kind is read first and decides which other key is needed. For
    // {"kind":"text","text":"hi"} the part becomes Kind::Text with text "hi", and path keeps its
    // initial value; a path key sent along would be ignored.
    static void from_json(const json& v, tarnlex::headless::UserContentPart& p) {
        namespace ipc = tarnlex::ipc;
        using Kind = tarnlex::headless::UserContentPart::Kind;
        auto kind = ipc::field<std::string>(v, "kind");
        if (kind == "text") {
            p.kind = Kind::Text;
            p.text = ipc::field<std::string>(v, "text");
        } else if (kind == "imagePath") {
            p.kind = Kind::ImagePath;
            p.path = ipc::field<std::string>(v, "path");
        } else {
            // The comparison is exact, so "image" or "imagepath" ends here too. Throwing stops the
            // decoding, so a part of an unknown kind never reaches the chat manager.
            throw ipc::DecodeError("unknown variant `" + kind + "`, expected `text` or `imagePath`");
        }
    }
};
}  // namespace nlohmann

namespace tarnlex::commands {

using headless::ClaudeStreamManager;

namespace {

// The trimmed copy serves the test alone: "  " is refused, while " a " passes and is later used
// with its spaces. The name is the argument's JSON name, for the error text.
Fallible<void> require_non_blank(const std::string& value, std::string_view name) {
    if (core::trim(value).empty()) return std::unexpected(headless::argument_empty(name));
    return {};
}

// Whether Claude answered a control request in time, with its answer (null without one).
struct Acknowledged {
    bool acknowledged = false;
    std::optional<core::ForeignJson> response;
};
// Pairs the JSON names with the members. The pointer parameter has no name and is never read; its
// type alone selects the overload.
constexpr auto fields_of(const Acknowledged*) {
    return std::tuple{core::field("acknowledged", &Acknowledged::acknowledged), core::field("response", &Acknowledged::response)};
}
// nlohmann finds to_json by argument-dependent lookup, so it must stay in the same namespace as
// Acknowledged.
nlohmann::ordered_json to_json(const Acknowledged& a) { return core::record_json(a); }
// The type is described under the name ChatAcknowledged, not under its C++ name.
core::RecordType record_type(const Acknowledged*) { return core::record_type_of<Acknowledged>("ChatAcknowledged"); }

// The test is whether an answer exists, not what it holds. No answer gives acknowledged false
// without a response; an answer of {} or even JSON null gives acknowledged true with that value as
// the response.
Acknowledged acknowledged(std::optional<nlohmann::json> answer) {
    if (!answer) return {};
    return {true, core::ForeignJson{*std::move(answer)}};
}

}  // namespace

// The commands that act on a running session check the key first, and TRY returns the error before
// the manager is called. Start passes its request straight on, and the two status queries have no
// such check.
void register_claude_chat_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using Parts = std::vector<headless::UserContentPart>;
    // A small factory, so that each args list below gets its own descriptor for the same shared
    // manager.
    auto svc = [] { return shared<ClaudeStreamManager>("svc"); };
    reg.async("claude_chat_start", args(svc(), record<headless::StartRequest>("req", "StartRequest")),
              [](ClaudeStreamManager& m, const headless::StartRequest& req) { return m.start(req); });
    reg.async("claude_chat_send", args(svc(), str("sessionKey"), str("text")),
              [](ClaudeStreamManager& m, const std::string& key, const std::string& text) -> Fallible<void> {
                  TRY(require_non_blank(key, "sessionKey"));
                  // This tests for an empty text, not a blank one: "" is refused, but a text of
                  // spaces or line breaks is sent as it is.
                  if (text.empty()) return std::unexpected(headless::argument_empty("text"));
                  // Plain text becomes a list with one text part, its path left empty, so both
                  // send commands go through the same send_user_message.
                  return m.send_user_message(key, {headless::UserContentPart{headless::UserContentPart::Kind::Text, text, {}}});
              });
    reg.async("claude_chat_send_content", args(svc(), str("sessionKey"), records<headless::UserContentPart>("parts", "UserContentPart")),
              [](ClaudeStreamManager& m, const std::string& key, const Parts& parts) -> Fallible<void> {
                  TRY(require_non_blank(key, "sessionKey"));
                  // Just the list itself is checked. The kind of each part was already checked
                  // when it was decoded, but a text part with an empty text gets through here.
                  if (parts.empty()) return std::unexpected(headless::argument_empty("parts"));
                  return m.send_user_message(key, parts);
              });
    reg.async("claude_chat_interrupt", args(svc(), str("sessionKey")),
              [](ClaudeStreamManager& m, const std::string& key) -> Fallible<void> {
                  TRY(require_non_blank(key, "sessionKey"));
                  return m.interrupt(key);
              });
    reg.async("claude_chat_set_model", args(svc(), str("sessionKey"), opt_str("model")),
              [](ClaudeStreamManager& m, const std::string& key, const std::optional<std::string>& model) -> Fallible<void> {
                  TRY(require_non_blank(key, "sessionKey"));
                  // A missing model is passed on as an empty optional and is not an error here.
                  return m.set_model(key, model);
              });
    reg.async("claude_chat_set_permission_mode", args(svc(), str("sessionKey"), str("mode")),
              [](ClaudeStreamManager& m, const std::string& key, const std::string& mode) -> Fallible<void> {
                  TRY(require_non_blank(key, "sessionKey"));
                  return m.set_permission_mode(key, mode);
              });
    reg.async("claude_chat_list_commands", args(svc(), str("sessionKey")),
              // Claude Code's answers go to the page as they came: their shapes are Claude Code's.
              [](ClaudeStreamManager& m, const std::string& key) -> Fallible<core::ForeignJson> {
                  TRY(require_non_blank(key, "sessionKey"));
                  // The inner TRY returns a failed call as the command's own error, so a
                  // ForeignJson is built from a real answer alone. The empty braces mean that the
                  // request carries no arguments.
                  return core::ForeignJson{TRY(m.control_call(key, "initialize", {}))};
              });
    reg.async("claude_chat_mcp_status", args(svc(), str("sessionKey")),
              [](ClaudeStreamManager& m, const std::string& key) -> Fallible<core::ForeignJson> {
                  TRY(require_non_blank(key, "sessionKey"));
                  return core::ForeignJson{TRY(m.control_call(key, "mcp_status", {}))};
              });
    reg.async("claude_chat_mcp_reconnect", args(svc(), str("sessionKey"), str("serverName")),
              [](ClaudeStreamManager& m, const std::string& key, const std::string& server) -> Fallible<Acknowledged> {
                  TRY(require_non_blank(key, "sessionKey"));
                  TRY(require_non_blank(server, "serverName"));
                  // control_call_optional can come back without an answer, which acknowledged()
                  // turns into a normal reply with acknowledged false. TRY still passes real
                  // errors on, so the page sees three outcomes: an error, no answer, or an answer.
                  return acknowledged(TRY(m.control_call_optional(key, "mcp_reconnect", {{"serverName", server}})));
              });
    reg.async("claude_chat_mcp_toggle", args(svc(), str("sessionKey"), str("serverName"), boolean("enabled")),
              [](ClaudeStreamManager& m, const std::string& key, const std::string& server,
                 bool enabled) -> Fallible<Acknowledged> {
                  TRY(require_non_blank(key, "sessionKey"));
                  TRY(require_non_blank(server, "serverName"));
                  // The nested braces are key and value pairs, so for a server "docs" being
                  // switched off the arguments are serverName "docs" and enabled false.
                  return acknowledged(
                      TRY(m.control_call_optional(key, "mcp_toggle", {{"serverName", server}, {"enabled", enabled}})));
              });
    reg.async("claude_chat_close", args(svc(), str("sessionKey"), opt_bool("forget")),
              [](ClaudeStreamManager& m, const std::string& key, std::optional<bool> forget) -> Fallible<void> {
                  TRY(require_non_blank(key, "sessionKey"));
                  // Without the forget flag the session is closed with forget false; the caller
                  // has to ask for forgetting explicitly.
                  return m.close(key, forget.value_or(false));
              });
    // The key is optional and goes to status unchecked, so a missing key is a valid call here,
    // unlike in the session commands above.
    reg.sync("claude_chat_status", args(svc(), opt_str("sessionKey")),
             [](ClaudeStreamManager& m, const std::optional<std::string>& key) { return m.status(key); });
    reg.sync("claude_chat_process_usage", args(svc()), [](ClaudeStreamManager& m) { return m.process_usage(); });
}

}  // namespace tarnlex::commands
