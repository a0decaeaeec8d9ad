/*
 * Converts a stored Claude login between JSON text and its struct, with one field table serving
 * both directions.
 */
#include "api_config/oauth_envelope.h"

#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "core/record_read.h"
#include "database/json_fields.h"

namespace tarnlex::api_config {

constexpr auto fields_of(const ClaudeOAuthEnvelope*) {
    using E = ClaudeOAuthEnvelope;
    // The quoted names are the stored format: after renaming v or credentials, logins saved
    // earlier no longer parse.
    return std::tuple{core::field("v", &E::v), core::field("credentials", &E::credentials),
                      core::field("email", &E::email)};
}
constexpr std::string_view record_name(const ClaudeOAuthEnvelope*) { return "ClaudeOAuthEnvelope"; }

Result<ClaudeOAuthEnvelope> parse_oauth_envelope(std::string_view text) {
    return core::read_record<ClaudeOAuthEnvelope>(TRY(database::json_fields::parse_strict(text)));
}

std::string serialize_oauth_envelope(const ClaudeOAuthEnvelope& e) {
    return core::dump_json(core::record_json(e), -1, core::JsonText::utf8_replaced);
}

}  // namespace tarnlex::api_config
