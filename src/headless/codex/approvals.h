#pragma once
// The Codex app-server's questions to us: approvals answered by a standing rule of the
// `codex_approval_rules` table (read again at every request, so a rule made a moment ago applies
// to the next one), or left pending for the user, who answers with a decision; the sweep that
// answers what waited 300 s; and the rules' own commands. Matching and answer bodies are
// codex_config's approval policy: a rule never approves more than a whole-word prefix with
// nothing chained after it, in its own directory or below.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_config/approval_policy.h"
#include "core/error.h"
#include "headless/codex/service.h"

namespace tarnlex::headless::codex {

struct ApprovalRule {
    std::int64_t id = 0;
    std::string command_prefix;
    std::string cwd;
    std::string decision;
    std::string sample;
    bool enabled = true;
    std::int64_t hit_count = 0;
    std::optional<std::string> last_hit_at;
    std::string created_at;
    std::string updated_at;
};
nlohmann::ordered_json to_json(const ApprovalRule& rule);

// What a decision did: "sent" with the request's method, or "gone" (answered or timed out
// before) with none.
struct ApprovalSent {
    std::string status;
    std::optional<std::string> method;
};
nlohmann::ordered_json to_json(const ApprovalSent& sent);

// The rules, ordered by prefix, then directory (read connection).
Fallible<std::vector<ApprovalRule>> load_approval_rules(database::Database& db);
Fallible<bool> delete_approval_rule(database::Database& db, std::int64_t id);
Fallible<bool> set_approval_rule_enabled(database::Database& db, std::int64_t id, bool enabled);

// A request id from the page's JSON; the id-shape text otherwise.
Fallible<RequestId> request_id_argument(const nlohmann::json& id);

// Installs the rule intake on the service: a command approval matching an enabled rule is
// answered at once (its autoDecision returned); everything else becomes pending (null).
void install_approval_intake(CodexAppServerService& svc);

// Answers a pending request; it leaves the table only once the answer is queued.
Fallible<void> answer_pending_request(CodexAppServerService& svc, const RequestId& id, const nlohmann::json& result);

Fallible<ApprovalSent> approval_decide(CodexAppServerService& svc, const nlohmann::json& id,
                                                 codex_config::ApprovalDecision decision,
                                                 const std::optional<std::string>& rejection);
// codex_respond_approval.
Fallible<void> respond_approval(CodexAppServerService& svc, const nlohmann::json& id, const std::optional<nlohmann::json>& result,
                                std::optional<std::int64_t> error_code, const std::optional<std::string>& error_message);
// codex_approval_rule_create: a rule from a pending command approval (the request is not answered).
Fallible<ApprovalRule> create_approval_rule(CodexAppServerService& svc, database::Database& db, const nlohmann::json& id,
                                                      codex_config::ApprovalDecision decision,
                                                      const std::optional<std::string>& command_prefix, bool any_directory);

// One pass of the sweep at `now`: requests pending user_answer_wait or longer are answered for
// the user (a timed-out or cancelled approval, -32001 for anything else). The count answered.
std::size_t sweep_pending_once(CodexAppServerService& svc, std::chrono::steady_clock::time_point now);

}  // namespace tarnlex::headless::codex
