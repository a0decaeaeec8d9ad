/*
 * Decides how the approval requests sent by the Codex app-server get answered: by a stored rule,
 * by the user, or by running out of time. A request enters through intake, which reads the enabled
 * rules and answers on a match, or else records the request as pending on the service. From there
 * approval_decide or respond_approval answers it, or sweep_pending_once does when it has waited
 * too long. create_approval_rule turns a pending request into a row that the next intake reads.
 * Rules are read through the database's read connection and written through its main one, each
 * under its lock.
 */
#include "headless/codex/approvals.h"

#include <fmt/format.h>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "database/database.h"
#include "database/row_fields.h"

namespace tarnlex::headless::codex {

using nlohmann::json;
using nlohmann::ordered_json;
namespace policy = codex_config;

// The row and the JSON form; rows written before the times were kept hold NULL there.
constexpr auto fields_of(const ApprovalRule*) {
    using R = ApprovalRule;
    using database::sql::column;
    // The first name is the JSON key, and from() gives the column's name where the two differ.
    // last_hit_at does without null_keeps() because its member is optional, while the other two
    // times are plain strings.
    return std::tuple{column("id", &R::id), column("commandPrefix", &R::command_prefix).from("command_prefix"),
                      column("cwd", &R::cwd), column("decision", &R::decision), column("sample", &R::sample),
                      column("enabled", &R::enabled), column("hitCount", &R::hit_count).from("hit_count"),
                      column("lastHitAt", &R::last_hit_at).from("last_hit_at"),
                      column("createdAt", &R::created_at).from("created_at").null_keeps(),
                      column("updatedAt", &R::updated_at).from("updated_at").null_keeps()};
}

namespace {

constexpr std::string_view kApprovalLog = "tarnlex_lib::services::codex_app_server";
// The where text is pasted into the SQL as it stands, so it must be fixed text (an ORDER BY will
// do as well); values belong in binds.
Result<std::vector<ApprovalRule>> query_rules(database::Database& db, const std::string& where,
                                              const std::vector<std::string>& binds) {
    auto guard = TRY(database::lock_conn(db.read()));
    auto stmt = TRY(guard->prepare(database::sql::select<ApprovalRule>("FROM codex_approval_rules " + where)));
    // SQL parameters count from 1, so binds[0] fills ?1 and binds[1] fills ?2.
    for (std::size_t i = 0; i < binds.size(); ++i) TRY(stmt.bind(static_cast<int>(i + 1), binds[i]));
    std::vector<ApprovalRule> out;
    while (TRY(stmt.step())) out.push_back(TRY(database::sql::read_row<ApprovalRule>(stmt)));
    return out;
}

// What the intake matches against: the enabled rules in the listing's order (a tie goes to the
// later one), read at every request through a statement kept on the read connection.
struct IntakeRules {
    // The three vectors run in parallel: index i is the same rule in each, and the index from
    // pick_rule is used on all of them.
    std::vector<std::int64_t> ids;
    std::vector<policy::RuleView> views;
    std::vector<std::string> decisions;
};

// Filled into `out`, whose buffers are kept from one request to the next.
Result<void> read_intake_rules(database::Database& db, IntakeRules& out) {
    // Emptied first because the buffers still hold the previous request's rules; clear() keeps
    // their capacity. If a later step fails, out may be left partly filled, so a caller must not
    // match against it after an error.
    out.ids.clear();
    out.views.clear();
    out.decisions.clear();
    auto guard = TRY(database::lock_conn(db.read()));
    // "+enabled" keeps the planner on the (prefix, cwd) unique index, which already gives the
    // order, instead of the enabled index followed by a sort.
    auto stmt = TRY(guard->prepare_cached(
        "SELECT id, command_prefix, cwd, decision FROM codex_approval_rules WHERE +enabled = 1 ORDER BY command_prefix ASC, cwd ASC"));
    while (TRY(stmt->step())) {
        out.ids.push_back(TRY(stmt->get_i64(0)));
        // The last member is true because the query let only enabled rows through.
        out.views.push_back({TRY(stmt->get_text(1)), TRY(stmt->get_text(2)), true});
        out.decisions.push_back(TRY(stmt->get_text(3)));
    }
    return {};
}

// Sorts the request methods by the shape of answer they take when nobody decided in time. An empty
// string means no approval shape is known, and the sweep then sends an error instead.
std::string answer_style(std::string_view method) {
    if (method == "applyPatchApproval" || method == "execCommandApproval") return "legacy";
    if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval") return "current";
    if (method == "item/permissions/requestApproval") return "permissions";
    return "";
}

// The rule intake: a command approval answered by the most specific enabled rule, else pending.
json intake(CodexAppServerService& svc, const RequestId& id, const std::string& method, const json& params) {
    // Each way out of intake without an automatic answer goes through here, so the request is on
    // record before the null goes back.
    auto to_user = [&] {
        svc.record_pending(id, method, params);
        return json(nullptr);
    };
    const auto summary = policy::request_summary(method, params);
    if (!summary || !svc.deps().db) return to_user();
    // Requests come one at a time on the connection's event loop; its buffers stay warm.
    thread_local IntakeRules intake_buffer;
    IntakeRules* rules = &intake_buffer;
    // A failed read falls back to the user: without the rules nothing may be decided
    // automatically.
    if (auto read = read_intake_rules(*svc.deps().db, *rules); !read) {
        core::log::warn(kApprovalLog, "[codex-appserver] 读审批规则失败，本次改为询问用户: {}", read.error().display());
        return to_user();
    }
    const auto picked = policy::pick_rule(*summary, rules->views, rules->decisions);
    if (!picked) return to_user();
    const std::int64_t rule_id = rules->ids[*picked];
    // These references point into the thread's buffer and hold until the next read_intake_rules on
    // this thread.
    const policy::RuleView& rule = rules->views[*picked];
    const std::string& rule_decision = rules->decisions[*picked];
    const auto decision = policy::parse_decision(rule_decision);
    // A stored word that does not parse, or a method with no answer body for the decision, leaves
    // body empty, and the request then goes to the user.
    const auto body = decision ? policy::decision_response(method, *decision, params, std::nullopt) : std::nullopt;
    auto client = svc.connected_client();
    if (!body || !client) return to_user();
    if (auto sent = (*client)->respond(id, *body); !sent) {
        core::log::warn(kApprovalLog, "[codex-appserver] 规则命中但应答失败，退回人工: {}", sent.error().display());
        return to_user();
    }
    // Run as a lambda so that TRY has a Result to return from. The answer is already queued by
    // now, so a failed count is only logged and the automatic decision stands.
    auto hit = [&]() -> Result<std::int64_t> {
        auto guard = TRY(database::lock_conn(svc.deps().db->main()));
        return guard->execute(
            "UPDATE codex_approval_rules SET hit_count = hit_count + 1, last_hit_at = datetime('now', 'localtime') WHERE id = ?1",
            rule_id);
    }();
    if (!hit) core::log::warn(kApprovalLog, "[codex-appserver] 审批规则命中计数写入失败（不影响应答）: {}", hit.error().display());
    core::log::info(kApprovalLog, "[codex-appserver] 审批被规则 #{} 自动处理（{} / {}）：{}", rule_id, rule.command_prefix,
                    rule.cwd.empty() ? "任意目录" : rule.cwd, summary->command);
    return {{"ruleId", rule_id}, {"commandPrefix", rule.command_prefix}, {"cwd", rule.cwd}, {"decision", rule_decision}};
}

}  // namespace

ordered_json to_json(const ApprovalRule& rule) { return core::record_json(rule); }
core::RecordType record_type(const ApprovalRule*) { return core::record_type_of<ApprovalRule>("ApprovalRule"); }

constexpr auto fields_of(const ApprovalSent*) {
    return std::tuple{core::field("status", &ApprovalSent::status), core::field("method", &ApprovalSent::method)};
}
ordered_json to_json(const ApprovalSent& sent) { return core::record_json(sent); }
core::RecordType record_type(const ApprovalSent*) { return core::record_type_of<ApprovalSent>("ApprovalSent"); }

// Has no filter on enabled, unlike the intake's query, so rules that are switched off are listed
// too.
Fallible<std::vector<ApprovalRule>> load_approval_rules(database::Database& db) {
    return core::as_message(query_rules(db, "ORDER BY command_prefix ASC, cwd ASC", {}));
}

// False means that no row had this id; only a database failure is an error.
Fallible<bool> delete_approval_rule(database::Database& db, std::int64_t id) {
    auto guard = TRY_MSG(database::lock_conn(db.main()));
    return TRY_MSG(guard->execute("DELETE FROM codex_approval_rules WHERE id = ?1", id)) > 0;
}

// SQLite counts the rows that WHERE matched, changed or not, so setting a rule to the state it
// already has still gives true and renews updated_at. False means an unknown id.
Fallible<bool> set_approval_rule_enabled(database::Database& db, std::int64_t id, bool enabled) {
    auto guard = TRY_MSG(database::lock_conn(db.main()));
    return TRY_MSG(guard->execute(
               "UPDATE codex_approval_rules SET enabled = ?2, updated_at = datetime('now', 'localtime') WHERE id = ?1", id,
               std::int64_t{enabled ? 1 : 0})) > 0;
}

// The error text carries the offending JSON and its type, so an id of true is shown as true and
// boolean.
Fallible<RequestId> request_id_argument(const json& id) {
    if (auto r = request_id_from(id)) return *r;
    return std::unexpected(core::say("headless.request_id_shape", "反向请求 id 形状不对（应为 number 或 string）: {id} / invalid type: {type}, expected a number or a string",
                                     {core::dump_json(id), id.type_name()}));
}

void install_approval_intake(CodexAppServerService& svc) { svc.set_intake(intake); }

Fallible<void> answer_pending_request(CodexAppServerService& svc, const RequestId& id, const json& result) {
    // The table is checked before the connection, so a request that has timed out is reported as
    // such even when the client is gone.
    if (!svc.find_pending_request(id))
        return std::unexpected(core::say("headless.request_not_pending_long", "反向请求 {id} 不在待应答表里（可能已超时被自动应答，或连接已重启）", {id.display()}));
    auto client = TRY(svc.connected_client());
    if (auto sent = client->respond(id, result); !sent) return std::unexpected(core::say("headless.request_unanswered", "应答反向请求失败: {reason}", {sent.error().display()}));
    // Reached only after respond succeeded, which means that the frame was queued, not that the
    // server has read it. Without a connection the function has already returned and the entry is
    // still in the table.
    svc.take_pending_request(id);
    return {};
}

Fallible<ApprovalSent> approval_decide(CodexAppServerService& svc, const json& id_arg, policy::ApprovalDecision decision,
                                       const std::optional<std::string>& rejection) {
    const RequestId id = TRY(request_id_argument(id_arg));
    const auto pending = svc.find_pending_request(id);
    // A request that is no longer pending is an ordinary outcome here, not an error, since the
    // sweep may have answered it just before the user decided.
    if (!pending) return ApprovalSent{"gone", std::nullopt};
    const auto& [method, params] = *pending;
    const auto body = policy::decision_response(method, decision, params, rejection);
    // Nothing has been sent yet, so the request stays pending and can still be answered through
    // respond_approval.
    if (!body) return std::unexpected(core::say("headless.not_approval", "{method} 不是审批类反向请求，没有可用的决定应答体", {method}));
    TRY(answer_pending_request(svc, id, *body));
    return ApprovalSent{"sent", method};
}

Fallible<void> respond_approval(CodexAppServerService& svc, const json& id_arg, const std::optional<json>& result,
                                std::optional<std::int64_t> error_code, const std::optional<std::string>& error_message) {
    const RequestId id = TRY(request_id_argument(id_arg));
    // A result wins when an error is given as well, and a JSON null counts as no result.
    if (result && !result->is_null()) return answer_pending_request(svc, id, *result);
    // An error code alone is not enough; it is the message that selects the error answer.
    if (!error_message) return std::unexpected(core::say("headless.result_or_error", "必须提供 result 或 errorMessage 之一"));
    // The result path gets this check from answer_pending_request, so the error path needs its
    // own.
    if (!svc.find_pending_request(id)) return std::unexpected(core::say("headless.request_not_pending", "反向请求 {id} 不在待应答表里", {id.display()}));
    auto client = TRY(svc.connected_client());
    // Without a code the answer carries -32000: a lone message "no" goes out as code -32000 with
    // the text "no".
    if (auto sent = client->respond_error(id, RpcError{error_code.value_or(-32000), *error_message, std::nullopt}); !sent)
        return std::unexpected(core::say("headless.request_unanswered", "应答反向请求失败: {reason}", {sent.error().display()}));
    svc.take_pending_request(id);
    return {};
}

// The command and directory come from the stored request; the caller supplies only its id, the
// decision, an optional prefix and the choice of any directory. The pending entry is read and left
// in place.
Fallible<ApprovalRule> create_approval_rule(CodexAppServerService& svc, database::Database& db, const json& id_arg,
                                            policy::ApprovalDecision decision, const std::optional<std::string>& command_prefix,
                                            bool any_directory) {
    const RequestId id = TRY(request_id_argument(id_arg));
    const auto pending = svc.find_pending_request(id);
    if (!pending) return std::unexpected(core::say("headless.approval_gone", "这条审批已不在待应答表里（可能已超时），无法据此建规则"));
    const auto& [method, params] = *pending;
    const auto summary = policy::request_summary(method, params);
    if (!summary) return std::unexpected(core::say("headless.approval_no_rule", "{method} 这类审批不支持跨会话规则（params 里没有可做匹配键的命令）", {method}));
    // The mended policy refuses a prefix that is not the command's leading words or only a shell wrapper.
    const std::string prefix = TRY(policy::rule_prefix_for(*summary, command_prefix));
    // An empty cwd stands for any directory; otherwise the rule is tied to the directory of the
    // request it was made from.
    const std::string cwd = any_directory ? std::string() : summary->cwd;
    const std::string decision_word(policy::decision_text(decision));
    return core::as_message([&]() -> Result<ApprovalRule> {
        {
            // The block releases the main connection before query_rules locks the read connection,
            // so the two locks are not held together.
            auto guard = TRY(database::lock_conn(db.main()));
            // There is one row for each pair of prefix and directory. A second rule for the same
            // pair replaces the decision and the sample and switches the row on again, but id,
            // created_at and hit_count stay: a rule with 7 hits still shows 7 afterwards.
            TRY(guard->execute("INSERT INTO codex_approval_rules (command_prefix, cwd, decision, sample, enabled) VALUES (?1, ?2, ?3, ?4, 1) "
                               "ON CONFLICT(command_prefix, cwd) DO UPDATE SET decision = excluded.decision, sample = excluded.sample, "
                               "enabled = 1, updated_at = datetime('now', 'localtime')",
                               prefix, cwd, decision_word, summary->command));
        }
        // Read back rather than put together here, because the id, the times and, after a
        // conflict, the old hit count are known only to the table.
        auto rows = TRY(query_rules(db, "WHERE command_prefix = ?1 AND cwd = ?2", {prefix, cwd}));
        if (rows.empty()) return std::unexpected(AppError::custom(core::say("headless.approval_rule_unsaved", "审批规则写入后读不回来")));
        return rows.front();
    }());
}

std::size_t sweep_pending_once(CodexAppServerService& svc, std::chrono::steady_clock::time_point now) {
    const auto wait = svc.timings().user_answer_wait;
    // Overdue entries are picked and removed together inside with_state, and the answers go out
    // after it returns. A decision that arrives in between finds the request gone.
    auto due = svc.with_state([&](CodexServiceState& s) {
        std::vector<std::pair<RequestId, std::string>> out;
        for (auto it = s.pending.begin(); it != s.pending.end();) {
            // Both sides are cut to whole seconds before they are compared: with a wait of 300 s,
            // a request that is 299.9 s old counts as 299 and stays, while at 300.0 s it is due.
            if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second.received_at) >=
                std::chrono::duration_cast<std::chrono::seconds>(wait)) {
                out.emplace_back(it->first, it->second.method);
                // erase returns the following entry, so this branch must not advance the iterator
                // again.
                it = s.pending.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    });
    if (due.empty()) return 0;
    auto client = svc.connected_client();
    if (!client) return 0;
    std::size_t answered = 0;
    for (const auto& [id, method] : due) {
        const std::string style = answer_style(method);
        ClientResult<void> sent;
        // None of these answers grants anything: the two decision shapes end the request, and a
        // permissions request is given an empty set. Other methods get an error that names the
        // wait in seconds.
        if (style == "legacy") sent = (*client)->respond(id, {{"decision", "timed_out"}});
        else if (style == "current") sent = (*client)->respond(id, {{"decision", "cancel"}});
        else if (style == "permissions") sent = (*client)->respond(id, {{"permissions", json::object()}, {"scope", "turn"}});
        else
            sent = (*client)->respond_error(
                id, RpcError{-32001, fmt::format("客户端在 {} 秒内未应答 {}", std::chrono::duration_cast<std::chrono::seconds>(wait).count(), method),
                             std::nullopt});
        // A failed answer is logged and not counted, and the loop goes on with the next request.
        if (sent) {
            ++answered;
            core::log::warn(kApprovalLog, "[codex-appserver] 反向请求 {} ({}) 超时，已自动应答", id.display(), method);
        } else {
            core::log::warn(kApprovalLog, "[codex-appserver] 反向请求 {} 超时应答失败: {}", id.display(), sent.error().display());
        }
    }
    // The table has shrunk, so the status goes out once for the whole pass, even if some answers
    // failed.
    svc.emit_status();
    return answered;
}

}  // namespace tarnlex::headless::codex
