#include "api_config/oauth_envelope.h"

#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "database/json_fields.h"

namespace tarnlex::api_config {

Result<ClaudeOAuthEnvelope> parse_oauth_envelope(std::string_view text) {
    namespace jf = database::json_fields;
    auto doc = TRY(jf::parse_strict(text));
    auto r = TRY(jf::FieldReader::of(doc, "ClaudeOAuthEnvelope"));
    auto v = doc.find("v");
    if (v == doc.end()) return std::unexpected(AppError::json("missing field `v`"));
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > UINT32_MAX)
        return std::unexpected(jf::invalid_type(*v, "u32", "v"));
    ClaudeOAuthEnvelope out;
    out.v = static_cast<std::uint32_t>(v->get<std::uint64_t>());
    out.credentials = TRY(r.text("credentials"));
    out.email = TRY(r.optional_text("email"));
    return out;
}

std::string serialize_oauth_envelope(const ClaudeOAuthEnvelope& e) {
    nlohmann::ordered_json j;
    j["v"] = e.v;
    j["credentials"] = e.credentials;
    j["email"] = e.email ? nlohmann::ordered_json(*e.email) : nlohmann::ordered_json(nullptr);
    return core::dump_json(j, -1, core::JsonText::utf8_replaced);
}

}  // namespace tarnlex::api_config
