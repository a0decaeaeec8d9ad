/*
 * Turns the text of an auth.json into the account its id token names, and sorts such texts by kind
 * of login. Reading is tolerant: blank text, broken JSON, absent keys and wrong types become empty
 * values instead of errors. The two readers judge separately, so a text with just an access token
 * is "oauth" to classify_auth_text while parse_auth_identity finds no identity in it.
 */
#include "codex_config/identity.h"

#include "core/json_utils.h"
#include "core/jwt.h"
#include "core/record_type_of.h"
#include "core/text.h"

namespace tarnlex::codex_config {
namespace {

using nlohmann::json;

// The vendor's namespace claim in its ID tokens.
constexpr std::string_view kAuthClaim = "https://api.openai.com/auth";

// Accepts any valid JSON, even an array or a number; the callers rely on member answering null for
// those.
std::optional<json> parse_object_text(std::string_view text) {
    if (core::trim(text).empty()) return std::nullopt;
    auto doc = core::parse_json(text);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

// The pointer aims into object, so it holds only while that document lives unchanged.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_claim(const json& claims, std::string_view key) {
    const json* value = member(claims, key);
    return value && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
}

bool non_empty_string(const json* value) { return value && value->is_string() && !value->get<std::string>().empty(); }

}  // namespace

std::optional<CodexIdentity> parse_auth_identity(std::string_view text) {
    const auto doc = parse_object_text(text);
    if (!doc) return std::nullopt;
    const json* tokens = member(*doc, "tokens");
    const json* id_token = tokens ? member(*tokens, "id_token") : nullptr;
    if (!non_empty_string(id_token)) return std::nullopt;
    const auto parsed = core::jwt_claims(id_token->get<std::string>());
    if (!parsed) return std::nullopt;
    const json& claims = *parsed;

    CodexIdentity identity;
    identity.email = string_claim(claims, "email");
    identity.name = string_claim(claims, "name");
    const json* ns = member(claims, kAuthClaim);
    // The first account id present decides; a later one is not consulted.
    const json* account = member(*tokens, "account_id");
    if (!account) account = member(claims, "chatgpt_account_id");
    if (!account && ns) account = member(*ns, "chatgpt_account_id");
    // Presence ended the search above, not content: with an account_id of "" in tokens, the id
    // stays unset even if a claim carries one.
    if (non_empty_string(account)) identity.account_id = account->get<std::string>();
    const json* plan = member(claims, "chatgpt_plan_type");
    if (!plan && ns) plan = member(*ns, "chatgpt_plan_type");
    if (plan && plan->is_string()) identity.plan = plan->get<std::string>();
    if (const json* exp = member(claims, "exp"); exp && exp->is_number_integer()) {
        // An unsigned value above INT64_MAX would come out negative when read as int64, making the
        // login look long expired. So 9223372036854775808 leaves exp unset.
        if (!exp->is_number_unsigned() || exp->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
            identity.exp = exp->get<std::int64_t>();
    }
    return identity;
}

// An id on one side only means different accounts, even when the e-mails match. Two identities
// with neither id nor e-mail are not the same either.
bool same_identity(const CodexIdentity& a, const CodexIdentity& b) {
    if (a.account_id && b.account_id) return *a.account_id == *b.account_id;
    if (a.account_id || b.account_id) return false;
    return a.email && b.email && core::ascii_lower(*a.email) == core::ascii_lower(*b.email);
}

std::pair<std::string, bool> classify_auth_text(std::string_view text) {
    const auto doc = parse_object_text(text);
    if (!doc) return {"none", false};
    // Tokens are looked at before the key, so a file holding both is "oauth". If all three tokens
    // are empty strings, the API key still gets its turn.
    if (const json* tokens = member(*doc, "tokens"); tokens && tokens->is_object())
        for (const char* key : {"id_token", "access_token", "refresh_token"})
            if (non_empty_string(member(*tokens, key))) return {"oauth", true};
    if (non_empty_string(member(*doc, "OPENAI_API_KEY"))) return {"api_key", true};
    return {"none", false};
}

nlohmann::ordered_json to_json(const CodexIdentity& identity) { return core::record_json(identity); }
core::RecordType record_type(const CodexIdentity*) { return core::record_type_of<CodexIdentity>("CodexAccountInfo"); }

}  // namespace tarnlex::codex_config
