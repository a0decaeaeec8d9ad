#pragma once
// Codex approval rules: the pure operations that decide whether a stored rule answers an
// approval request of Codex's app-server by itself, and the exact answer Codex expects for each
// request method and decision. No I/O, no state. A rule only ever approves a whole-word command
// prefix with nothing chained after it, in its own directory or below (case-sensitive, no "..").
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnlex::codex_config {

// The application's neutral decision, stored as "allow", "allowForSession", "deny", "cancel".
enum class ApprovalDecision { Allow, AllowForSession, Deny, Cancel };
std::optional<ApprovalDecision> parse_decision(std::string_view text);
std::string_view decision_text(ApprovalDecision decision);

// What a request offers for matching; command is never empty.
struct RequestSummary {
    std::string command;
    std::string cwd;
    bool operator==(const RequestSummary&) const = default;
};

// What a rule needs for matching.
struct RuleView {
    std::string command_prefix;
    std::string cwd;
    bool enabled = true;
};

// Words split at every run of Unicode white space, joined with one blank.
std::string normalize_command(std::string_view text);
// Trimmed, "\" as "/", runs of "/" collapsed, a final "/" dropped (not from "/" or "X:/").
std::string normalize_path(std::string_view text);

// The summary of "execCommandApproval" (command array) and "item/commandExecution/requestApproval"
// (command string); none for other methods or nothing to match.
std::optional<RequestSummary> request_summary(std::string_view method, const nlohmann::json& params);

// True when the enabled rule's prefix is the command's leading whole words with nothing chained
// after them (no ; & | ` $( < > or line break in the rest), and the request's directory is the
// rule's or below it, compared case-sensitively, with no ".." segment. A prefix that is only a
// shell wrapper (bash -lc) never matches.
bool rule_matches(const RequestSummary& request, const RuleView& rule);

// Of the rules whose decision parses and that match: the longest prefix, then the longest
// directory, the later one on a tie. The index into rules, or none.
std::optional<std::size_t> pick_rule(const RequestSummary& request, const std::vector<RuleView>& rules,
                                     const std::vector<std::string>& decisions);

// The prefix a new rule stores: prefix normalised, or the first two words of the command when it
// is absent or blank. Refused when it is empty, not the command's leading whole words, or only a
// shell wrapper.
Fallible<std::string> rule_prefix_for(const RequestSummary& request, const std::optional<std::string>& prefix);

// The JSON result for Codex, none for a method that is not an approval method.
std::optional<nlohmann::json> decision_response(std::string_view method, ApprovalDecision decision,
                                                const nlohmann::json& params,
                                                const std::optional<std::string>& rejection);
// The permissions asked for (network, fileSystem when present and not null), granted as asked.
nlohmann::json permissions_grant(const nlohmann::json& params);

}  // namespace tarnlex::codex_config
