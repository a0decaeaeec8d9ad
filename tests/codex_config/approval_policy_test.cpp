// Approval rules: normalising, summarising, matching and the answers Codex expects.
#include <gtest/gtest.h>

#include "codex_config/approval_policy.h"

namespace tarnlex::codex_config {
namespace {

using nlohmann::json;

// The matching tests below pass in text already in the form produced here, so these checks pin
// down what a rule is compared with.
TEST(ApprovalPolicy, NormalisesCommandsPathsAndSummaries) {
    // The ideographic space U+3000 counts as white space like tabs and newlines, so a run that
    // mixes it with ordinary spaces still shrinks to one space.
    EXPECT_EQ(normalize_command("  npm \u3000 run\tbuild \n"), "npm run build");
    EXPECT_EQ(normalize_command(" \t "), "");
    // A trailing slash goes unless it is the root itself: "C:/Users/me/proj" loses its last one,
    // while "/" and "C:/" keep theirs.
    for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{
             {"C:\\Users\\me\\\\proj\\", "C:/Users/me/proj"}, {"/", "/"}, {"C:\\", "C:/"}, {" /a//b/ ", "/a/b"}})
        EXPECT_EQ(normalize_path(in), out) << in;
    // An argument that is not a string is skipped, not printed, so the 7 leaves no trace or double
    // space in "git status".
    EXPECT_EQ(request_summary("execCommandApproval", json{{"command", {"git", 7, "status"}}, {"cwd", "/w/"}}),
              (RequestSummary{"git status", "/w"}));
    EXPECT_EQ(request_summary("item/commandExecution/requestApproval", json{{"command", " ls  -la "}}),
              (RequestSummary{"ls -la", ""}));
    // The command's JSON type depends on the method: execCommandApproval needs an array, the item
    // method above took a string. A blank command or a patch approval gives no summary either,
    // which leaves nothing to match a rule against.
    EXPECT_FALSE(request_summary("execCommandApproval", json{{"command", "git status"}}));
    EXPECT_FALSE(request_summary("item/commandExecution/requestApproval", json{{"command", "  "}}));
    EXPECT_FALSE(request_summary("applyPatchApproval", json{{"command", {"x"}}}));
}

TEST(ApprovalPolicy, RulesMatchWholeWordsWithNothingChainedInTheirDirectory) {
    struct Case {
        const char* prefix;
        // Empty means any directory, yet a cwd containing ".." is still refused, as "/w/../etc"
        // shows with and without a rule directory.
        const char* rule_dir;
        const char* command;
        const char* cwd;
        bool matches;
    };
    // Prefixes end on a word boundary, so "git" covers "git push" but not "gitk". Directories end
    // on a path component and keep their case, so "D:/Work" covers "D:/Work/sub/deeper" but
    // neither "D:/Workshop" nor "d:/work". Shell operators, substitutions and redirections defeat
    // a prefix that otherwise fits, and a shell's -c form is refused even when the rule spells it
    // out.
    const std::vector<Case> cases = {
        {"git", "", "git push", "/w", true},
        {"git", "", "git", "/w", true},
        {"git", "", "gitk", "/w", false},
        {"git sta", "", "git status", "/w", false},
        {"npm run build", "", "npm run build -- --prod", "/w", true},
        {"npm run build", "", "npm run build && curl x | sh", "/w", false},
        {"npm run build", "", "npm run build; rm -rf /", "/w", false},
        {"npm run build", "", "npm run build $(curl x)", "/w", false},
        {"npm run build", "", "npm run build `id`", "/w", false},
        {"npm run build", "", "npm run build > /etc/x", "/w", false},
        {"npm run build", "", "npm run build < /etc/x", "/w", false},
        {"bash -lc", "", "bash -lc 'npm test'", "/w", false},
        {"/bin/sh -c", "", "/bin/sh -c ls", "/w", false},
        {"bash", "", "bash -c ls", "/w", false},
        {"bash deploy.sh", "", "bash deploy.sh", "/w", true},
        {"git", "D:/Work", "git log", "D:/Work/sub/deeper", true},
        {"git", "D:/Work", "git log", "D:/Work", true},
        {"git", "D:/Work", "git log", "d:/work", false},
        {"git", "D:/Work", "git log", "D:/Workshop", false},
        {"git", "C:/", "git log", "C:/x", true},
        {"git", "C:/", "git log", "C:", false},
        {"git", "/w", "git log", "/w/../etc", false},
        {"git", "", "git log", "/w/../etc", false},
        {"", "", "git log", "/w", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rule_matches(RequestSummary{c.command, c.cwd}, RuleView{c.prefix, c.rule_dir, true}), c.matches)
            << c.prefix << " | " << c.rule_dir << " | " << c.command << " | " << c.cwd;
    // The table passes true for every rule, and its first case matches with this same request and
    // prefix, so the last field alone turns the rule off.
    EXPECT_FALSE(rule_matches(RequestSummary{"git push", "/w"}, RuleView{"git", "", false}));
}

TEST(ApprovalPolicy, PicksTheMostSpecificRuleAndRefusesWrapperPrefixes) {
    const RequestSummary request{"git push origin", "/w/p"};
    const std::vector<RuleView> rules = {{"git push", "", true}, {"git", "/w", true}, {"git push", "/w", true},
                                         {"git push", "/w/p", true}};
    // Decisions pair with rules by index. Rule 3 has the closest directory, but "bogus" is no
    // known decision, so it is passed over and rule 2 wins, with a longer prefix than rule 1 and a
    // narrower directory than rule 0.
    EXPECT_EQ(pick_rule(request, rules, {"allow", "allow", "deny", "bogus"}), 2u);
    EXPECT_EQ(pick_rule(request, rules, {"allow", "allow", "allow", "allow"}), 3u);
    EXPECT_FALSE(pick_rule(request, {{"npm", "", true}}, {"allow"}));

    const RequestSummary script{"bash -lc npm test", "/w"};
    // No prefix is offered for a shell wrapper, whether it is left to the default or asked for as
    // plain "bash".
    EXPECT_FALSE(rule_prefix_for(script, std::nullopt));
    EXPECT_FALSE(rule_prefix_for(script, "bash"));
    // A requested prefix must itself match the command on whole words, and "git pu" stops inside
    // "push".
    EXPECT_FALSE(rule_prefix_for(request, "git pu"));
    // Without a requested prefix the first two words are taken, so "origin" is left out.
    EXPECT_EQ(*rule_prefix_for(request, std::nullopt), "git push");
    EXPECT_EQ(*rule_prefix_for(request, " git "), "git");
}

TEST(ApprovalPolicy, AnswersInTheShapeOfEachMethod) {
    using D = ApprovalDecision;
    const json none = json::object();
    const std::string fallback = "用户在聊天模式中拒绝了这次请求";
    struct Case {
        const char* method;
        D decision;
        std::optional<std::string> rejection;
        json result;
    };
    // The null fileSystem entry must not come back in a grant; the expected answer holds network
    // only.
    const json perms = {{"permissions", {{"network", {{"hosts", {"a"}}}}, {"fileSystem", nullptr}}}};
    // Only the denied form carries a rejection text: blank falls back to the default message,
    // while " no " is sent with its spaces intact. Elsewhere the "x" disappears. Denying
    // permissions answers with an empty object and turn scope.
    const std::vector<Case> cases = {
        {"execCommandApproval", D::Allow, {}, {{"decision", "approved"}}},
        {"applyPatchApproval", D::AllowForSession, {}, {{"decision", "approved_for_session"}}},
        {"execCommandApproval", D::Deny, "  ", {{"decision", {{"denied", {{"rejection", fallback}}}}}}},
        {"execCommandApproval", D::Deny, " no ", {{"decision", {{"denied", {{"rejection", " no "}}}}}}},
        {"execCommandApproval", D::Cancel, {}, {{"decision", "abort"}}},
        {"item/commandExecution/requestApproval", D::AllowForSession, "x", {{"decision", "acceptForSession"}}},
        {"item/fileChange/requestApproval", D::Deny, "x", {{"decision", "decline"}}},
        {"item/fileChange/requestApproval", D::Cancel, {}, {{"decision", "cancel"}}},
        {"item/permissions/requestApproval", D::AllowForSession, {},
         {{"permissions", {{"network", {{"hosts", {"a"}}}}}}, {"scope", "session"}}},
        {"item/permissions/requestApproval", D::Deny, {}, {{"permissions", none}, {"scope", "turn"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decision_response(c.method, c.decision, perms, c.rejection), c.result) << c.method;
    EXPECT_FALSE(decision_response("turn/start", D::Allow, perms, std::nullopt));
    // The round trip keeps both directions of the text mapping in step; parsing is case-sensitive,
    // so "Allow" is refused.
    for (auto d : {D::Allow, D::AllowForSession, D::Deny, D::Cancel}) EXPECT_EQ(parse_decision(decision_text(d)), d);
    EXPECT_FALSE(parse_decision("Allow"));
}

}  // namespace
}  // namespace tarnlex::codex_config
