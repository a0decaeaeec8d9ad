// The Codex app-server commands: threads, turns, queues, reviews, searches and lists forwarded as
// one JSON-RPC request each with their argument checks; the status and restart; the thread table;
// approvals and their standing rules.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/reply_records.h"
#include "core/record_json.h"
#include "core/say.h"
#include "core/text.h"
#include "headless/codex/approvals.h"
#include "headless/codex/service.h"
#include "headless/codex/threads.h"
#include "ipc/registrar.h"
#include "core/file_logs.h"
#include "integration/probes.h"
#include "mcp_host/endpoint_state.h"
#include "startup/app_state.h"

namespace tarnlex::commands {

using headless::codex::CodexAppServerService;
using nlohmann::json;
using startup::AppState;

namespace {

// Five seconds. Used only for the list of loaded threads, which talks to the client directly and
// so has to bring its own limit.
constexpr std::chrono::milliseconds kLoadedListTimeout{5'000};

// Only the test uses the trimmed text. "   " is refused, while " a " passes and is later forwarded
// with its spaces, because callers keep using their own value.
Fallible<void> non_blank(const std::string& value, std::string_view name) {
    if (core::trim(value).empty()) return std::unexpected(core::say("headless.argument_empty", "参数 {name} 不能为空", {name}));
    return {};
}

// Asks for an object whose input is an array with at least one entry. The entries are not
// examined: [] is refused, [{}] passes.
Fallible<void> input_present(const json& params) {
    // is_array is needed beside empty(), because nlohmann reports a string or a number as not
    // empty, and "hi" would otherwise count as input.
    if (params.is_object())
        if (auto it = params.find("input"); it != params.end() && it->is_array() && !it->empty()) return {};
    return std::unexpected(core::say("headless.input_empty", "参数 input 必须是非空数组（UserInput[]）"));
}

// params (or {} when absent or null) with the members set; a params that is no object becomes one.
json with_members(const std::optional<json>& params, std::initializer_list<std::pair<const char*, json>> members) {
    // Works on a copy, so the caller's params stay as they were.
    json out = params && !params->is_null() ? *params : json::object();
    if (!out.is_object()) out = json::object();
    // Assignment overwrites, so a member given here wins over the same key in params. With params
    // {"threadId": "a", "model": "m"} and the member threadId = "b" the result is {"threadId":
    // "b", "model": "m"}. The commands rely on this: the id they have checked is the id that is
    // sent.
    for (const auto& [k, v] : members) out[k] = v;
    return out;
}
// For commands whose params are required. Wrapping the value in an optional by hand selects the
// overload above. A plain call with params would select this one again and never end.
json with_members(const json& params, std::initializer_list<std::pair<const char*, json>> members) {
    return with_members(std::optional<json>(params), members);
}

// params as given, {} when absent or null.
json or_empty(const std::optional<json>& params) { return params && !params->is_null() ? *params : json::object(); }

// Drops the blank entries and keeps the others untouched, in their order and with any duplicates:
// ["a", " ", "b"] gives ["a", "b"].
std::vector<std::string> non_blank_entries(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const auto& s : list)
        if (!core::trim(s).empty()) out.push_back(s);
    return out;
}

}  // namespace

// The session-identity override of this instance's stdio MCP entry in Codex's config.toml.
namespace {
// Gives no override in two cases, when no session id was passed and when the integration code has
// none for this Codex folder. Callers treat both alike.
std::optional<headless::codex::ConfigOverride> codex_session_override(const std::filesystem::path& codex_home,
                                                                      const std::optional<std::string>& session_id) {
    if (!session_id) return std::nullopt;
    // The development flag is derived from the application identifier, so a development build and
    // a release build each look for their own entry.
    auto o = integration::codex_session_override(codex_home, mcp_host::is_dev_name(core::kIdentifier), *session_id);
    if (!o) return std::nullopt;
    // Copies nothing: key and value are moved from the integration area's record into the one the
    // headless code takes.
    return headless::codex::ConfigOverride{std::move(o->key), std::move(o->value)};
}
}  // namespace

void register_codex_session_arg_command(ipc::Registrar& reg) {
    using namespace ipc::params;
    // The override as one `-c key=value` argument for a `codex` command line, null when there is none.
    reg.sync("codex_session_id_arg", args(shared<AppState>("state"), str("sessionId")),
             [](AppState& st, const std::string& session) -> std::optional<std::string> {
                 // Uses the same helper as thread start and resume, so a codex process started
                 // from a command line gets the same override as a thread in the app-server.
                 const auto o = codex_session_override(st.tool_dirs.codex, session);
                 if (!o) return std::nullopt;
                 // Flag and pair form one string: key k and value v give "-c k=v".
                 return fmt::format("-c {}={}", o->key, o->value);
             });
}

// Most handlers follow one pattern: check the ids, check the params where the request needs
// content, then send a single request. The checks come first so that a faulty call is answered at
// once, with the name of the argument, and never reaches the app-server. The handlers capture by
// value because they outlive this function.
void register_codex_thread_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    namespace codex = headless::codex;
    using Svc = CodexAppServerService;
    using OptJson = std::optional<json>;
    using OptStr = std::optional<std::string>;
    using Strs = std::vector<std::string>;
    // A small factory, since each command needs a declaration of its own in its args list.
    auto svc = [] { return shared<Svc>("svc"); };
    auto state = [] { return shared<AppState>("state"); };
    // The app-server's result goes to the page as it came: its shapes are Codex's, not ours.
    using Foreign = Fallible<core::ForeignJson>;
    // On failure TRY returns the error of the request unchanged. On success the JSON is wrapped in
    // ForeignJson without any look at its members.
    auto forward = [](Svc& s, const char* method, json params) -> Foreign { return core::ForeignJson{TRY(s.request(method, params))}; };
    // Shared by approval_decide and approval_rule_create, so both accept the same words.
    const std::vector<std::string> decisions = {"allow", "allowForSession", "deny", "cancel"};
    // Dereferences without a test. That holds because one_of admits only the words of the list
    // above, so each word in that list must also be known to parse_decision. Add a new one in both
    // places.
    auto decision_of = [](const std::string& word) { return *codex_config::parse_decision(word); };

    reg.sync("codex_appserver_status", args(svc()), [](Svc& s) { return s.status_snapshot(); });
    reg.async("codex_appserver_restart", args(svc()), [](Svc& s) { return s.restart(); });
    // Start and resume are the two requests that take a session id, from which the override for
    // this thread's own MCP entry is made.
    reg.async("codex_thread_start", args(state(), svc(), opt_json("params"), opt_str("sessionId")),
              [](AppState& st, Svc& s, const OptJson& params, const OptStr& session) -> Foreign {
                  return core::ForeignJson{TRY(codex::thread_start(s, params, codex_session_override(st.tool_dirs.codex, session)))};
              });
    // The override has to be worked out again on resuming. It is built from the session id of this
    // call and not taken from the earlier start.
    reg.async("codex_thread_resume", args(state(), svc(), str("threadId"), opt_json("params"), opt_str("sessionId")),
              [](AppState& st, Svc& s, const std::string& thread, const OptJson& params, const OptStr& session) -> Foreign {
                  return core::ForeignJson{TRY(codex::thread_resume(s, thread, params, codex_session_override(st.tool_dirs.codex, session)))};
              });
    // No id to merge in, so or_empty suffices. It replaces only absent or null params. Other
    // values go out as they came, whereas with_members would turn a non-object into {}.
    reg.async("codex_thread_list", args(svc(), opt_json("params")),
              [=](Svc& s, const OptJson& p) { return forward(s, "thread/list", or_empty(p)); });
    reg.async("codex_thread_turns_list", args(svc(), str("threadId"), opt_json("params")),
              [=](Svc& s, const std::string& thread, const OptJson& p) -> Foreign {
                  // TRY on a check without a value: it does nothing on success and ends the
                  // handler with the message otherwise.
                  TRY(non_blank(thread, "threadId"));
                  return forward(s, "thread/turns/list", with_members(p, {{"threadId", thread}}));
              });
    reg.async("codex_thread_read", args(svc(), str("threadId")), [](Svc& s, const std::string& thread) -> Foreign {
        return core::ForeignJson{TRY(codex::read_thread(s, thread))};
    });
    reg.async("codex_thread_loaded_list", args(svc(), opt_json("params")), [](Svc& s, const OptJson& p) -> Foreign {
        // Asking which threads are loaded never starts the child.
        auto conn = s.connection();
        // The null test has to come before the look at the client. With no connection or a dead
        // child nothing can be loaded, so an empty list is the right answer and not an error. It
        // has the same {"data": []} form as a list from the app-server, which spares the page a
        // special case.
        if (!conn || !conn->client->is_alive()) return core::ForeignJson{json{{"data", json::array()}}};
        // Goes to the client of the existing connection and not through forward, which would use
        // the service's general request path.
        auto r = conn->client->send_request("thread/loaded/list", or_empty(p), kLoadedListTimeout);
        // The client has an error type of its own, so its text is taken out here. The other
        // handlers get this from the service.
        if (!r) return std::unexpected(r.error().display());
        return core::ForeignJson{std::move(*r)};
    });
    reg.async("codex_mcp_server_status_list", args(svc(), opt_json("params")),
              [=](Svc& s, const OptJson& p) { return forward(s, "mcpServerStatus/list", or_empty(p)); });
    reg.async("codex_account_rate_limits_read", args(svc(), opt_json("params")),
              [=](Svc& s, const OptJson& p) { return forward(s, "account/rateLimits/read", or_empty(p)); });
    reg.async("codex_account_usage_read", args(svc(), opt_json("params")),
              [=](Svc& s, const OptJson& p) { return forward(s, "account/usage/read", or_empty(p)); });
    // Starts a turn. The params are required here, since a turn without input would have nothing
    // to work on.
    reg.async("codex_thread_send", args(svc(), str("threadId"), json_value("params")),
              [=](Svc& s, const std::string& thread, const json& p) -> Foreign {
                  TRY(non_blank(thread, "threadId"));
                  TRY(input_present(p));
                  return forward(s, "turn/start", with_members(p, {{"threadId", thread}}));
              });
    reg.async("codex_thread_interrupt", args(svc(), str("threadId"), str("turnId")),
              [=](Svc& s, const std::string& thread, const std::string& turn) -> Foreign {
                  TRY(non_blank(thread, "threadId"));
                  TRY(non_blank(turn, "turnId"));
                  // Built from the two checked ids alone; the page cannot add members to this
                  // request.
                  return forward(s, "turn/interrupt", {{"threadId", thread}, {"turnId", turn}});
              });
    reg.async("codex_thread_steer", args(svc(), str("threadId"), str("expectedTurnId"), json_value("params")),
              [=](Svc& s, const std::string& thread, const std::string& turn, const json& p) -> Foreign {
                  TRY(non_blank(thread, "threadId"));
                  TRY(non_blank(turn, "expectedTurnId"));
                  TRY(input_present(p));
                  // expectedTurnId names the turn the page believes to be running. Both ids are
                  // set last and so replace any that params may carry.
                  return forward(s, "turn/steer", with_members(p, {{"threadId", thread}, {"expectedTurnId", turn}}));
              });
    reg.async("codex_thread_settings_update", args(svc(), str("threadId"), json_value("params")),
              [=](Svc& s, const std::string& thread, const json& p) -> Foreign {
                  TRY(non_blank(thread, "threadId"));
                  bool changes = false;
                  // The object test matters: items() on a plain value yields one entry with an
                  // empty key, and on an array the indexes, which would both be taken for a
                  // changed setting.
                  if (p.is_object())
                      for (const auto& [k, v] : p.items()) changes |= k != "threadId";
                  // threadId does not count as a change, as it is set below anyway. {"threadId":
                  // "t"} and {} are refused, {"model": "x"} passes. Only the key is looked at, so
                  // {"model": null} passes too.
                  if (!changes)
                      return std::unexpected(core::say("headless.settings_empty", "参数 params 至少要带一个要改的字段（model / sandboxPolicy / approvalPolicy）"));
                  return forward(s, "thread/settings/update", with_members(p, {{"threadId", thread}}));
              });
    reg.async("codex_model_list", args(svc(), opt_json("params")),
              [=](Svc& s, const OptJson& p) { return forward(s, "model/list", p ? *p : json::object()); });
    reg.async("codex_thread_compact_start", args(svc(), str("threadId")), [=](Svc& s, const std::string& thread) -> Foreign {
        TRY(non_blank(thread, "threadId"));
        return forward(s, "thread/compact/start", {{"threadId", thread}});
    });
    // The count is unsigned, so a negative number cannot arrive here. The work is done by
    // roll_back_turns and not by a plain forward.
    reg.async("codex_thread_rollback", args(svc(), str("threadId"), u32("numTurns")),
              [](Svc& s, const std::string& thread, std::uint32_t turns) { return codex::roll_back_turns(s, thread, turns); });
    reg.async("codex_review_start", args(svc(), str("threadId"), opt_json("params")),
              [=](Svc& s, const std::string& thread, const OptJson& p) -> Foreign {
                  TRY(non_blank(thread, "threadId"));
                  // Without params the request consists of the thread id alone, and the options of
                  // the review are left to the app-server.
                  return forward(s, "review/start", with_members(p, {{"threadId", thread}}));
              });
    reg.async("codex_thread_fork", args(svc(), str("threadId"), opt_json("params")),
              [=](Svc& s, const std::string& thread, const OptJson& p) -> Foreign {
                  TRY(non_blank(thread, "threadId"));
                  // The id merged in is that of the thread being forked, not of the new one.
                  return forward(s, "thread/fork", with_members(p, {{"threadId", thread}}));
              });
    // The id is any JSON value because JSON-RPC ids may be numbers or strings, and the answer must
    // carry the same one. Result and error are both optional here, and the choice between them is
    // made in respond_approval.
    reg.sync("codex_respond_approval", args(svc(), json_value("id"), opt_json("result"), opt_i64("errorCode"), opt_str("errorMessage")),
             [](Svc& s, const json& id, const OptJson& result, std::optional<std::int64_t> code, const OptStr& message) {
                 return codex::respond_approval(s, id, result, code, message);
             });
    reg.sync("codex_thread_set_visibility",
             args(svc(), str("threadId"), one_of("visibility", {"foreground", "backgroundTab", "minimized", "detached"})),
             [](Svc& s, const std::string& thread, const std::string& word) {
                 // Safe to dereference only as long as visibility_from_name knows each of the four
                 // words that one_of lets through.
                 return codex::set_thread_visibility(s, thread, *codex::visibility_from_name(word));
             });
    reg.sync("codex_thread_forget", args(svc(), str("threadId")),
             [](Svc& s, const std::string& thread) { return codex::forget_thread(s, thread); });
    // Takes a word where codex_respond_approval takes a ready-made JSON result, so the page need
    // not know the reply format of each kind of approval.
    reg.sync("codex_approval_decide", args(svc(), json_value("id"), one_of("decision", decisions), opt_str("rejection")),
             [=](Svc& s, const json& id, const std::string& decision, const OptStr& rejection) {
                 return codex::approval_decide(s, id, decision_of(decision), rejection);
             });
    // Reads from the database only, so the rules can be listed without the app-server service.
    reg.sync("codex_approval_rules_list", args(db()), [](database::Database& db) { return codex::load_approval_rules(db); });
    // The one rule command that needs both the service and the database: the rule is stored, but
    // it is made with the id of an approval, which belongs to the service.
    reg.sync("codex_approval_rule_create",
             args(svc(), db(), json_value("id"), one_of("decision", decisions), opt_str("commandPrefix"), opt_bool("anyDirectory")),
             [=](Svc& s, database::Database& db, const json& id, const std::string& decision, const OptStr& prefix,
                 std::optional<bool> any) {
                 // A rule covers any directory only when the page says so. Leaving anyDirectory
                 // out gives the narrower rule.
                 return codex::create_approval_rule(s, db, id, decision_of(decision), prefix, any.value_or(false));
             });
    reg.sync("codex_approval_rule_delete", args(db(), i64("id")), [](database::Database& db, std::int64_t id) -> Fallible<bool> {
        return codex::delete_approval_rule(db, id);
    });
    reg.sync("codex_approval_rule_set_enabled", args(db(), i64("id"), boolean("enabled")),
             [](database::Database& db, std::int64_t id, bool enabled) -> Fallible<bool> {
                 return codex::set_approval_rule_enabled(db, id, enabled);
             });
    // Same checks as for sending a turn, since a queued submission needs input just as much.
    reg.async("codex_thread_queue_add", args(svc(), str("threadId"), json_value("params")),
              [=](Svc& s, const std::string& thread, const json& p) -> Foreign {
                  TRY(non_blank(thread, "threadId"));
                  TRY(input_present(p));
                  return forward(s, "thread/queue/add", with_members(p, {{"threadId", thread}}));
              });
    reg.async("codex_thread_queue_list", args(svc(), str("threadId"), opt_json("params")),
              [=](Svc& s, const std::string& thread, const OptJson& p) -> Foreign {
                  TRY(non_blank(thread, "threadId"));
                  return forward(s, "thread/queue/list", with_members(p, {{"threadId", thread}}));
              });
    reg.async("codex_thread_queue_update", args(svc(), str("threadId"), str("queuedSubmissionId"), json_value("params")),
              [=](Svc& s, const std::string& thread, const std::string& queued, const json& p) -> Foreign {
                  TRY(non_blank(thread, "threadId"));
                  TRY(non_blank(queued, "queuedSubmissionId"));
                  TRY(input_present(p));
                  // Replaces the input of an entry already queued, so both ids and a non-empty
                  // input are required.
                  return forward(s, "thread/queue/update", with_members(p, {{"threadId", thread}, {"queuedSubmissionId", queued}}));
              });
    reg.async("codex_thread_queue_delete", args(svc(), str("threadId"), str("queuedSubmissionId")),
              [=](Svc& s, const std::string& thread, const std::string& queued) -> Foreign {
                  TRY(non_blank(thread, "threadId"));
                  TRY(non_blank(queued, "queuedSubmissionId"));
                  return forward(s, "thread/queue/delete", {{"threadId", thread}, {"queuedSubmissionId", queued}});
              });
    // Blank ids are dropped before sending, and the call is refused when none is left. The list is
    // the complete new order and not a single move, so the page sends every id it wants kept in
    // place.
    reg.async("codex_thread_queue_reorder", args(svc(), str("threadId"), strs("queuedSubmissionIds")),
              [=](Svc& s, const std::string& thread, const Strs& ids) -> Foreign {
                  TRY(non_blank(thread, "threadId"));
                  const auto kept = non_blank_entries(ids);
                  if (kept.empty()) return std::unexpected(core::say("headless.queue_order_empty", "参数 queuedSubmissionIds 至少要有一项（协议要的是完整新顺序）"));
                  return forward(s, "thread/queue/reorder", {{"threadId", thread}, {"queuedSubmissionIds", kept}});
              });
    reg.async("codex_thread_queue_start", args(svc(), str("threadId"), opt_str("queuedSubmissionId")),
              [=](Svc& s, const std::string& thread, const OptStr& queued) -> Foreign {
                  TRY(non_blank(thread, "threadId"));
                  json p = {{"threadId", thread}};
                  // The entry is optional here, and a blank id is treated like a missing one and
                  // not as an error, unlike in update and delete. The member is then left out of
                  // the request altogether.
                  if (queued && !core::trim(*queued).empty()) p["queuedSubmissionId"] = *queued;
                  return forward(s, "thread/queue/start", p);
              });
    // Opens a search under an id chosen by the caller. Update and stop must use the same id, as
    // nothing is stored on this side.
    reg.async("codex_fuzzy_search_start", args(svc(), str("searchSessionId"), strs("roots")),
              [=](Svc& s, const std::string& search, const Strs& roots) -> Foreign {
                  TRY(non_blank(search, "searchSessionId"));
                  const auto kept = non_blank_entries(roots);
                  if (kept.empty()) return std::unexpected(core::say("headless.roots_empty", "参数 roots 至少要有一个非空目录"));
                  // searchSessionId is sent as sessionId. The longer argument name keeps it apart
                  // from the sessionId argument of thread start and resume.
                  return forward(s, "fuzzyFileSearch/sessionStart", {{"sessionId", search}, {"roots", kept}});
              });
    reg.async("codex_fuzzy_search_update", args(svc(), str("searchSessionId"), str("query")),
              [=](Svc& s, const std::string& search, const std::string& query) -> Foreign {
                  TRY(non_blank(search, "searchSessionId"));
                  // The query is not tested, so an empty one goes through, for instance after the
                  // page's search box has been cleared.
                  return forward(s, "fuzzyFileSearch/sessionUpdate", {{"sessionId", search}, {"query", query}});
              });
    // Ends the search named by the id. The page has to call this itself when it is done, since no
    // handler here does so on its behalf.
    reg.async("codex_fuzzy_search_stop", args(svc(), str("searchSessionId")), [=](Svc& s, const std::string& search) -> Foreign {
        TRY(non_blank(search, "searchSessionId"));
        return forward(s, "fuzzyFileSearch/sessionStop", {{"sessionId", search}});
    });
    reg.async("codex_skills_list", args(svc(), opt_json("params")),
              [=](Svc& s, const OptJson& p) { return forward(s, "skills/list", or_empty(p)); });
}

}  // namespace tarnlex::commands
