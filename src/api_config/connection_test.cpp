/*
 * Finds out whether the credentials of an agent tool would work, by two separate paths that both
 * end in a TestResult. The key path picks a probe builder by tool and provider, sends the one
 * request it built and maps the HTTP status to a message code, from which `ok` follows. The OAuth
 * path stays local: it takes the login document from disk or decrypts it from a stored profile,
 * then inspects its token and expiry. A stored profile must pass oauth_profile first, because the
 * decryption step reads the payload without testing for it.
 */
#include "api_config/connection_test.h"

#include <fmt/format.h>

#include "api_config/api_profile.h"
#include "api_config/claude_oauth.h"
#include "api_config/profile_store.h"
#include "core/agent_tools.h"
#include "core/error.h"
#include "core/json_utils.h"
#include "core/record_type_of.h"
#include "core/text.h"
#include "http/client.h"
#include "http/probe_text.h"
#include "secrets/local_crypto.h"

namespace tarnlex::api_config {
namespace {

constexpr std::string_view kDefaultTestModel = "claude-sonnet-4-5-20250929";
constexpr std::string_view kAnthropicVersion = "2023-06-01";

// The address is kept twice because a Gemini request carries the key in its query; `probed_url` is
// the form without a query that goes into the result.
struct Probe {
    http::Request request;
    std::string probed_url;
};

// A failure found without a request: latency stays 0, and the status and probed address stay
// empty.
TestResult failed(std::string message, std::string code) {
    TestResult r;
    r.message = std::move(message);
    r.message_code = std::move(code);
    return r;
}

// An explicit type decides at once. Any other value, "auto" included, is settled by the address: a
// base containing kZaiHost or "deepseek" gets a Bearer token, the rest x-api-key.
bool uses_bearer(std::string_view key_auth_type, std::string_view base) {
    if (key_auth_type == kAuthToken) return true;
    if (key_auth_type == kAuthApiKey) return false;
    return base.find(kZaiHost) != std::string_view::npos || base.find("deepseek") != std::string_view::npos;
}

// The Messages request that asks for one token: the least a key can be tested with.
struct ProbeMessage {
    std::string role = "user";
    std::string content = "ping";
};
constexpr auto fields_of(const ProbeMessage*) {
    return std::tuple{core::field("role", &ProbeMessage::role), core::field("content", &ProbeMessage::content)};
}
// Serialized through fields_of as
// {"model":…,"max_tokens":1,"messages":[{"role":"user","content":"ping"}]}. The probe builder
// fills in the model alone by position, so `model` has to stay the first member.
struct ProbeBody {
    std::string model;
    int max_tokens = 1;
    std::vector<ProbeMessage> messages{ProbeMessage{}};
};
constexpr auto fields_of(const ProbeBody*) {
    return std::tuple{core::field("model", &ProbeBody::model), core::field("max_tokens", &ProbeBody::max_tokens),
                      core::field("messages", &ProbeBody::messages)};
}

Probe anthropic_probe(const KeyTestInput& in, const VendorEndpoints& endpoints) {
    std::string base = http::normalize_base(in.base_url);
    if (base.empty()) base = endpoints.anthropic;
    const std::string model = core::trim_unicode(in.model);
    Probe p;
    p.probed_url = base + "/v1/messages";
    p.request.method = "POST";
    p.request.url = p.probed_url;
    p.request.body = core::dump_json(core::record_json(ProbeBody{model.empty() ? std::string(kDefaultTestModel) : model}));
    p.request.headers = {{"anthropic-version", std::string(kAnthropicVersion)}, {"content-type", "application/json"}};
    // Judged on the base after the fallback, so an empty input address is classified by the
    // default endpoint that is really called.
    if (uses_bearer(in.key_auth_type, base)) p.request.headers.emplace_back("Authorization", "Bearer " + in.api_key);
    else p.request.headers.emplace_back("x-api-key", in.api_key);
    return p;
}

Probe gemini_probe(const KeyTestInput& in, const VendorEndpoints& endpoints) {
    std::string base = http::normalize_base(in.base_url);
    if (base.empty()) base = endpoints.google;
    Probe p;
    // A base that already names v1beta gets just "/models"; otherwise the version is added, so it
    // does not appear twice.
    p.probed_url = base.find("v1beta") != std::string::npos ? base + "/models" : base + "/v1beta/models";
    // Encoding keeps characters such as "&" or "+" in a key from changing the query. The key is
    // appended to the request address only, after `probed_url` was set.
    p.request.url = p.probed_url + "?key=" + http::percent_encode(in.api_key);
    return p;
}

// None when the tool has no base address to probe.
std::optional<Probe> openai_probe(const KeyTestInput& in, const std::string& tool, const VendorEndpoints& endpoints) {
    std::string base = http::normalize_base(in.base_url);
    if (base.empty()) {
        // Codex alone has a default address here; for other tools an empty base gives none, which
        // test_api_key reports as "missing_base_url".
        if (tool != core::kCodex) return std::nullopt;
        base = endpoints.openai;
    }
    Probe p;
    p.probed_url = base.ends_with("/v1") ? base + "/models" : base + "/v1/models";
    p.request.url = p.probed_url;
    p.request.headers = {{"Authorization", "Bearer " + in.api_key}};
    return p;
}

// Sends the probe and turns whatever happens into a result. The latency comes from the steady
// clock, so a change of the system time cannot distort it, and it is recorded for failed requests
// too.
TestResult run_probe(Probe probe, std::chrono::milliseconds timeout) {
    probe.request.timeout = timeout;
    TestResult r;
    r.probed_url = probe.probed_url;
    const auto started = std::chrono::steady_clock::now();
    auto response = http::send(probe.request);
    r.latency_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    // No HTTP answer arrived: `status_code` stays empty, `ok` stays false, and the kind of error
    // selects the code.
    if (!response) {
        const auto& e = response.error();
        switch (e.kind) {
            case http::ErrorKind::Timeout:
                r.message = fmt::format("request timeout after {}s", limits::kKeyTestTimeout.count());
                r.message_code = "timeout";
                break;
            case http::ErrorKind::Connect:
            case http::ErrorKind::Resolve:
                r.message = "connection failed: " + e.cause();
                r.message_code = "network_error";
                break;
            case http::ErrorKind::InvalidUrl:
                r.message = "invalid request: " + e.message;
                r.message_code = "invalid_url";
                break;
            default:
                r.message = "network error: " + e.cause();
                r.message_code = "network_error";
        }
        return r;
    }
    r.status_code = static_cast<std::uint16_t>(response->status);
    r.message_code = status_message_code(response->status);
    // A 400 or 422 passes as well: the endpoint objected to the request, not to the key. In that
    // case `ok` is true while the message still carries an excerpt of the answer body.
    r.ok = r.message_code == "success" || r.message_code == "bad_request_auth_ok";
    r.message = r.message_code == "success" ? "ok" : http::body_excerpt(response->body, limits::kBodyExcerptChars);
    return r;
}

std::int64_t unix_ms_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The credential document stored in a Claude OAuth profile's envelope, parsed.
Result<nlohmann::json> stored_claude_credentials(const ApiProfile& profile) {
    // Relies on oauth_profile having refused a profile without a payload. The decrypted text is
    // JSON whose `credentials` is itself a string of JSON, hence the second parse below.
    const std::string plain = TRY(secrets::decrypt_value(*profile.oauth_payload));
    nlohmann::json envelope;
    try {
        envelope = core::parse_json_or_throw(plain);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AppError::custom(e.what()));
    }
    auto credentials = envelope.is_object() ? envelope.find("credentials") : envelope.end();
    if (!envelope.is_object() || credentials == envelope.end() || !credentials->is_string())
        return std::unexpected(AppError::custom("envelope missing credentials field"));
    try {
        return core::parse_json_or_throw(credentials->get<std::string>());
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AppError::custom(e.what()));
    }
}

// Tests run from the outside in: the claudeAiOauth object, a token that is not blank, then the
// expiry. The first one that fails decides the code.
TestResult check_claude_document(const nlohmann::json& doc, std::int64_t now_ms) {
    auto oauth = doc.is_object() ? doc.find("claudeAiOauth") : doc.end();
    if (!doc.is_object() || oauth == doc.end())
        return failed("credentials missing 'claudeAiOauth'", "oauth_no_credentials");
    auto token = oauth->is_object() ? oauth->find("accessToken") : oauth->end();
    if (!oauth->is_object() || token == oauth->end() || !token->is_string() ||
        core::is_blank(token->get_ref<const std::string&>()))
        return failed("credentials missing 'claudeAiOauth.accessToken'", "oauth_no_credentials");
    auto expires = oauth->find("expiresAt");
    // An expiry that is missing or not an integer is not held against the login.
    if (expires != oauth->end() && expires->is_number_integer()) {
        // The JSON library keeps parsed non-negative integers as unsigned, so each kind is
        // compared in its own type, and the clock is clamped at 0 before the cast so that it
        // cannot wrap. The exact moment counts as past: with now at 1000, 1000 is expired and 1001
        // is not.
        const bool past = expires->is_number_unsigned() ? expires->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0))
                                                        : expires->get<std::int64_t>() <= now_ms;
        if (past) return failed(fmt::format("OAuth token expired at unix_ms={}", core::dump_json(*expires)), "oauth_expired");
    }
    // Scopes only decorate the message; ["a", 1, "b"] becomes "a,b", and a missing list changes
    // nothing but the text.
    std::string scopes;
    auto list = oauth->find("scopes");
    if (list != oauth->end() && list->is_array())
        for (const auto& item : *list)
            if (item.is_string()) scopes += (scopes.empty() ? "" : ",") + item.get<std::string>();
    TestResult r;
    r.ok = true;
    r.message_code = "oauth_local_valid";
    r.message = scopes.empty() ? "local credential valid" : fmt::format("local credential valid; scopes=[{}]", scopes);
    return r;
}

}  // namespace

// On success the returned profile is of the OAuth type and has a payload, which
// stored_claude_credentials depends on.
Result<ApiProfile> oauth_profile(database::Database& db, const std::string& id) {
    auto profile = TRY(get_profile(db, id));
    if (!profile) return std::unexpected(AppError::custom(fmt::format("OAuth profile '{}' not found", id)));
    if (profile->auth_type != kAuthOAuth) return std::unexpected(AppError::custom(fmt::format("profile '{}' is not OAuth", id)));
    if (!profile->oauth_payload)
        return std::unexpected(AppError::custom(fmt::format("OAuth profile '{}' has no payload", id)));
    return *profile;
}

nlohmann::ordered_json to_json(const TestResult& r) { return core::record_json(r); }
core::RecordType record_type(const TestResult*) { return core::record_type_of<TestResult>("ConnectionTestResult"); }

// run_probe compares against the literal texts "success" and "bad_request_auth_ok", so those must
// change in both places. Codes outside the listed ranges, such as 302 or 418, give
// "unexpected_status".
std::string status_message_code(long status) {
    if (status >= 200 && status <= 299) return "success";
    if (status == 400 || status == 422) return "bad_request_auth_ok";
    if (status == 401 || status == 403) return "auth_failed";
    if (status == 404) return "not_found";
    if (status == 429) return "rate_limited";
    if (status >= 500 && status <= 599) return "server_error";
    return "unexpected_status";
}

// Claude Code uses the Messages probe unless its provider is "openai_compat". Gemini uses its own
// probe for the providers "google", "gemini" or none. What remains goes to the OpenAI-style model
// list.
TestResult test_api_key(const KeyTestInput& input, const VendorEndpoints& endpoints, std::chrono::milliseconds timeout) {
    if (core::trim_unicode(input.api_key).empty())
        return failed("api_key is empty", "missing_key");
    const std::string& tool = input.tool_id;
    if (tool == kClaudeCode) {
        if (core::ascii_lower(input.provider) == "openai_compat") {
            // Without a base address control leaves the whole chain and reaches the
            // "missing_base_url" answer at the end.
            if (auto p = openai_probe(input, tool, endpoints)) return run_probe(std::move(*p), timeout);
        } else {
            return run_probe(anthropic_probe(input, endpoints), timeout);
        }
    } else if (tool == core::kGemini && (input.provider == "google" || input.provider == "gemini" || input.provider.empty())) {
        return run_probe(gemini_probe(input, endpoints), timeout);
    } else if (auto p = openai_probe(input, tool, endpoints)) {
        return run_probe(std::move(*p), timeout);
    }
    return failed(fmt::format("base_url is required for tool '{}'", tool), "missing_base_url");
}

// Both sources of a login meet in check_claude_document, so a stored and a current login are
// judged by the same rules against the clock at the time of the call.
Result<TestResult> test_oauth_credentials(database::Database& db, const std::string& tool_id,
                                          const std::optional<std::string>& profile_id) {
    if (tool_id == kClaudeCode) {
        if (profile_id) {
            const ApiProfile profile = TRY(oauth_profile(db, *profile_id));
            return check_claude_document(TRY(stored_claude_credentials(profile)), unix_ms_now());
        }
        auto doc = read_claude_credentials();
        if (!doc) return failed("read credentials failed: " + doc.error().display(), "oauth_no_credentials");
        return check_claude_document(*doc, unix_ms_now());
    }
    return failed(fmt::format("OAuth test not implemented for tool '{}'", tool_id), "oauth_not_supported");
}

}  // namespace tarnlex::api_config
