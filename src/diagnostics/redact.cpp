#include "diagnostics/redact.h"

#include <re2/re2.h>

namespace tarnlex::diagnostics {
namespace {

const char* const kBearer = R"((?i)\b(bearer|basic)(\s+)[A-Za-z0-9._~+/=-]{8,})";
const char* const kKeys =
    R"(\b(?:sk-[A-Za-z0-9_-]{8,}|AIza[0-9A-Za-z_-]{20,}|xai-[A-Za-z0-9_-]{8,}|gh[pousr]_[A-Za-z0-9]{20,}|glpat-[A-Za-z0-9_-]{16,}))";
const char* const kPairs =
    R"((?i)((?:api[_-]?key|access[_-]?token|refresh[_-]?token|id[_-]?token|auth[_-]?token|token|secret|client[_-]?secret|password|passwd|authorization|cookie|x-api-key)["']?\s*[:=]\s*["']?)[^\s"',;&}]{4,})";
const char* const kUrlPassword = R"((://[^/\s:@]+:)[^@\s/]+@)";

struct Rule {
    RE2 pattern;
    std::string replacement;
};

const std::vector<std::unique_ptr<Rule>>& rules() {
    static const auto* list = [] {
        auto* v = new std::vector<std::unique_ptr<Rule>>;
        const std::string r(kRedacted);
        auto add = [&](const char* pattern, std::string replacement) {
            v->push_back(std::unique_ptr<Rule>(new Rule{RE2(pattern), std::move(replacement)}));
        };
        // Bearer and Basic credentials in headers and logs.
        add(kBearer, "\\1\\2" + r);
        // Provider keys: sk-..., sk-ant-..., AIza..., xai-..., gh?_..., glpat-...
        add(kKeys, r);
        // key=value, "key": "value", key: value where the key names a secret.
        add(kPairs, "\\1" + r);
        // user:password@ in URLs.
        add(kUrlPassword, "\\1" + r + "@");
        return v;
    }();
    return *list;
}

// Any of the rules at all: most text has no secret, and one scan is cheaper than four.
const RE2& any_rule() {
    static const RE2* any = new RE2(std::string("(?:") + kBearer + ")|(?:" + kKeys + ")|(?:" + kPairs + ")|(?:" +
                                    kUrlPassword + ")");
    return *any;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
    std::string out(text);
    if (!RE2::PartialMatch(out, any_rule())) return out;
    for (const auto& rule : rules()) RE2::GlobalReplace(&out, rule->pattern, rule->replacement);
    return out;
}

}  // namespace tarnlex::diagnostics
