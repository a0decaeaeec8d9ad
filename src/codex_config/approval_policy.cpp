/*
 * Decides whether a stored rule answers a Codex approval request, and turns a decision into the
 * JSON reply that the request's method expects. request_summary reduces a request to a normalised
 * command and directory, pick_rule finds the most specific matching rule, and decision_response
 * builds the answer. Matching compares plain text, so requests and rules must go through the same
 * normalisation first. rule_prefix_for applies the same prefix tests when a rule is made as
 * rule_matches applies when it is used. The functions keep no state.
 */
#include "codex_config/approval_policy.h"

#include <array>
#include <fmt/format.h>

#include "core/say.h"
#include "core/text.h"

namespace tarnlex::codex_config {
namespace {

using nlohmann::json;

constexpr std::string_view kDefaultRejection = "用户在聊天模式中拒绝了这次请求";
constexpr std::string_view kLegacyExec = "execCommandApproval";
constexpr std::string_view kLegacyPatch = "applyPatchApproval";
constexpr std::string_view kItemExec = "item/commandExecution/requestApproval";
constexpr std::string_view kItemFile = "item/fileChange/requestApproval";
constexpr std::string_view kItemPermissions = "item/permissions/requestApproval";

// Length of the white-space character at text[i] (Unicode White_Space), 0 when there is none.
std::size_t whitespace_at(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    auto cp_at = [&](std::size_t len) -> std::uint32_t {
        // A sequence cut off by the end of the text gives 0, which matches none of the code points
        // below.
        if (i + len > text.size()) return 0;
        // Keeps the payload bits of the lead byte, then adds six bits per following byte. C2 A0
        // gives 2 << 6 | 0x20 = 0xA0, a no-break space; E3 80 80 gives 3 << 12 = 0x3000, the
        // ideographic space.
        std::uint32_t cp = c & (len == 2 ? 0x1F : 0x0F);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        return cp;
    };
    if (c == 0xC2) {
        const auto cp = cp_at(2);
        return cp == 0x85 || cp == 0xA0 ? 2 : 0;
    }
    if (c == 0xE1 || c == 0xE2 || c == 0xE3) {
        const auto cp = cp_at(3);
        const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                           cp == 0x202F || cp == 0x205F || cp == 0x3000;
        return space ? 3 : 0;
    }
    return 0;
}

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < text.size();) {
        if (const auto n = whitespace_at(text, i)) {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is built.
            word.clear();
            i += n;
        } else {
            // Copies byte by byte. The later bytes of a multi-byte character lie in 80 to BF and
            // match no case in whitespace_at, so a character is not split.
            word += text[i++];
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// A prefix that is a shell and its options only ("bash", "bash -lc", "/bin/sh -c"): it would
// approve whatever script follows.
bool is_shell_wrapper(std::string_view prefix) {
    const auto words = words_of(prefix);
    if (words.empty()) return false;
    std::string_view shell = words[0];
    // Compares the file name only, so "/bin/sh" is seen as "sh".
    if (auto slash = shell.rfind('/'); slash != std::string_view::npos) shell.remove_prefix(slash + 1);
    static constexpr std::array kShells = {"sh", "bash", "zsh", "dash", "ksh", "fish"};
    if (std::find(kShells.begin(), kShells.end(), shell) == kShells.end()) return false;
    // A word that is no option names what the shell runs: "bash build.sh" is not a mere wrapper,
    // while "bash" and "bash -lc" are.
    for (std::size_t i = 1; i < words.size(); ++i)
        if (!words[i].starts_with('-')) return false;
    return true;
}

// Something after the approved words that runs another command or redirects.
bool chains_more(std::string_view rest) {
    // Single characters cover the doubled forms too, such as && and >>. Quotes are not
    // interpreted, so a semicolon inside a quoted argument also counts.
    for (std::string_view op : {";", "&", "|", "`", "$(", "<", ">", "\n", "\r"})
        if (rest.find(op) != std::string_view::npos) return true;
    return false;
}

// Compares whole segments: "/work/../etc" has one, "/work/a..b" does not. It matters because
// "/work/../etc" starts with "/work/" and would otherwise pass as a directory below it.
bool has_dot_dot_segment(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

bool directory_accepts(const std::string& rule_dir, const std::string& cwd) {
    if (rule_dir.empty()) return true;
    if (cwd == rule_dir) return true;
    // The slash keeps siblings apart: "/work/app" accepts "/work/app/src" but not "/work/app2". A
    // rule directory that already ends in a slash gets no second one.
    const std::string below = rule_dir.ends_with('/') ? rule_dir : rule_dir + "/";
    return cwd.size() > below.size() && cwd.starts_with(below);
}

// True when prefix is command's leading whole words.
bool leads_command(std::string_view command, std::string_view prefix) {
    // The byte after the prefix must be a space, so "git st" does not lead "git status". This
    // relies on both sides having single plain spaces between words.
    return command == prefix || (command.size() > prefix.size() && command.starts_with(prefix) && command[prefix.size()] == ' ');
}

}  // namespace

std::optional<ApprovalDecision> parse_decision(std::string_view text) {
    if (text == "allow") return ApprovalDecision::Allow;
    if (text == "allowForSession") return ApprovalDecision::AllowForSession;
    if (text == "deny") return ApprovalDecision::Deny;
    if (text == "cancel") return ApprovalDecision::Cancel;
    // Unknown text is no decision, and pick_rule then ignores the rule that carries it.
    return std::nullopt;
}

std::string_view decision_text(ApprovalDecision decision) {
    switch (decision) {
        case ApprovalDecision::Allow: return "allow";
        case ApprovalDecision::AllowForSession: return "allowForSession";
        case ApprovalDecision::Deny: return "deny";
        case ApprovalDecision::Cancel: return "cancel";
    }
    // Reached only for a value outside the enumeration, which is reported as a refusal.
    return "deny";
}

std::string normalize_command(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool gap = false;
    for (std::size_t i = 0; i < text.size();) {
        if (const auto n = whitespace_at(text, i)) {
            // A gap is only remembered here and written before the next visible byte, so leading
            // and trailing space vanish: "  git   status " becomes "git status".
            gap = !out.empty();
            i += n;
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += text[i++];
    }
    return out;
}

std::string normalize_path(std::string_view text) {
    std::string out;
    for (char c : core::trim(text)) {
        if (c == '\\') c = '/';
        if (c == '/' && out.ends_with('/')) continue;
        out += c;
    }
    out.resize(core::trim_trailing_slashes(out, core::SlashRoot::KeepDrive).size());
    return out;
}

// Only the two command methods give a summary. File changes, permission requests and unknown
// methods return none, so no command rule can answer them.
std::optional<RequestSummary> request_summary(std::string_view method, const json& params) {
    std::string command;
    const json* raw = params.is_object() && params.contains("command") ? &params["command"] : nullptr;
    if (method == kLegacyExec) {
        if (!raw || !raw->is_array()) return std::nullopt;
        for (const auto& part : *raw)
            if (part.is_string()) command += (command.empty() ? "" : " ") + part.get<std::string>();
    } else if (method == kItemExec) {
        if (!raw || !raw->is_string()) return std::nullopt;
        command = raw->get<std::string>();
    } else {
        return std::nullopt;
    }
    RequestSummary out{normalize_command(command), ""};
    if (out.command.empty()) return std::nullopt;
    // params is an object at this point, because raw was found in it. Without a cwd the field
    // stays empty, and then only a rule without a directory can match.
    if (auto cwd = params.find("cwd"); cwd != params.end() && cwd->is_string()) out.cwd = normalize_path(cwd->get<std::string>());
    return out;
}

bool rule_matches(const RequestSummary& request, const RuleView& rule) {
    // Cheapest refusals first: with many stored rules most fail on their leading words.
    if (!rule.enabled || has_dot_dot_segment(request.cwd)) return false;
    // Stored prefixes are normalised and tested for shell wrappers on every match, so the tests
    // also hold for a rule that did not come through rule_prefix_for.
    const std::string prefix = normalize_command(rule.command_prefix);
    if (prefix.empty() || !leads_command(request.command, prefix)) return false;
    if (is_shell_wrapper(prefix)) return false;
    if (!directory_accepts(normalize_path(rule.cwd), request.cwd)) return false;
    // Checks what follows the prefix: for "git status", the rest " --short" passes and " && make"
    // does not.
    return !chains_more(std::string_view(request.command).substr(prefix.size()));
}

// decisions runs parallel to rules. A rule without an entry there, or with an unknown one, is
// skipped and cannot hide another match.
std::optional<std::size_t> pick_rule(const RequestSummary& request, const std::vector<RuleView>& rules,
                                     const std::vector<std::string>& decisions) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (i >= decisions.size() || !parse_decision(decisions[i]) || !rule_matches(request, rules[i])) continue;
        if (best) {
            const auto p = normalize_command(rules[i].command_prefix).size();
            const auto bp = normalize_command(rules[*best].command_prefix).size();
            const auto d = normalize_path(rules[i].cwd).size();
            const auto bd = normalize_path(rules[*best].cwd).size();
            // All candidates lead the same command and contain the same directory, so a longer
            // text is a narrower rule. For "git push origin", "git push" (8) beats "git" (3)
            // whatever the two decide. The directory length settles equal prefixes, and on a full
            // tie the later rule wins.
            if (p < bp || (p == bp && d < bd)) continue;
        }
        best = i;
    }
    return best;
}

Fallible<std::string> rule_prefix_for(const RequestSummary& request, const std::optional<std::string>& prefix) {
    std::string chosen = prefix ? normalize_command(*prefix) : std::string();
    if (chosen.empty()) {
        const auto words = words_of(request.command);
        // A blank or absent prefix falls back to the first two words: "npm run build" suggests
        // "npm run". The suggestion still passes the checks below, so "bash -lc ls" suggests "bash
        // -lc" and is refused.
        for (std::size_t i = 0; i < words.size() && i < 2; ++i) chosen += (i ? " " : "") + words[i];
    }
    if (chosen.empty()) return std::unexpected(core::say("headless.rule_prefix_empty", "命令前缀不能为空（那等于放行任意命令）"));
    if (!leads_command(request.command, chosen))
        return std::unexpected(core::say("headless.rule_prefix_not_leading", "前缀「{prefix}」不是这条命令的开头，请改一下", {chosen}));
    if (is_shell_wrapper(chosen))
        return std::unexpected(core::say("headless.rule_prefix_shell", "命令前缀不能只是 shell 包装（如 bash -lc），那样会放行任意脚本"));
    return chosen;
}

// The two older methods, the item methods and the permission request each have their own reply
// form. Any other method gives none, leaving the caller without a reply to send.
std::optional<json> decision_response(std::string_view method, ApprovalDecision decision, const json& params,
                                      const std::optional<std::string>& rejection) {
    using D = ApprovalDecision;
    if (method == kLegacyExec || method == kLegacyPatch) {
        switch (decision) {
            case D::Allow: return json{{"decision", "approved"}};
            case D::AllowForSession: return json{{"decision", "approved_for_session"}};
            case D::Cancel: return json{{"decision", "abort"}};
            case D::Deny: {
                // A blank reason is replaced by the default text; any other is sent untrimmed.
                // Only this reply form carries a reason, so rejection has no effect for the other
                // methods.
                const std::string reason = rejection && !core::trim(*rejection).empty() ? *rejection : std::string(kDefaultRejection);
                return json{{"decision", {{"denied", {{"rejection", reason}}}}}};
            }
        }
    }
    if (method == kItemExec || method == kItemFile) {
        switch (decision) {
            case D::Allow: return json{{"decision", "accept"}};
            case D::AllowForSession: return json{{"decision", "acceptForSession"}};
            case D::Deny: return json{{"decision", "decline"}};
            case D::Cancel: return json{{"decision", "cancel"}};
        }
    }
    if (method == kItemPermissions) {
        switch (decision) {
            case D::Allow: return json{{"permissions", permissions_grant(params)}, {"scope", "turn"}};
            case D::AllowForSession: return json{{"permissions", permissions_grant(params)}, {"scope", "session"}};
            case D::Deny:
            // Refusing and cancelling look the same here: an empty grant limited to the turn.
            case D::Cancel: return json{{"permissions", json::object()}, {"scope", "turn"}};
        }
    }
    return std::nullopt;
}

json permissions_grant(const json& params) {
    json out = json::object();
    if (!params.is_object()) return out;
    auto asked = params.find("permissions");
    if (asked == params.end() || !asked->is_object()) return out;
    // Grants what was asked for under these two keys and leaves out null values and other keys:
    // {"network": x, "fileSystem": null, "other": y} gives {"network": x}.
    for (const char* key : {"network", "fileSystem"})
        if (auto it = asked->find(key); it != asked->end() && !it->is_null()) out[key] = *it;
    return out;
}

}  // namespace tarnlex::codex_config
