/*
 * Reads and writes the share records through one field table per type. Text is first parsed
 * strictly, which refuses repeated keys, and then read into a record by its table. Only the single
 * profile's envelope gets a step in between, which brings the base URL to the one spelling the
 * table knows.
 */
#include "api_config/share_records.h"

#include "core/record_read.h"
#include "database/json_fields.h"

namespace tarnlex::api_config {

namespace jf = database::json_fields;

constexpr auto fields_of(const AiProfileHints*) {
    return std::tuple{core::field("toolId", &AiProfileHints::tool_id).absent_omitted(),
                      core::field("useProxy", &AiProfileHints::use_proxy).absent_omitted()};
}
constexpr std::string_view record_name(const AiProfileHints*) { return "AiProfileHints"; }

constexpr auto fields_of(const AiProfileData*) {
    using D = AiProfileData;
    using core::field;
    return std::tuple{field("name", &D::name),       field("provider", &D::provider), field("baseURL", &D::base_url),
                      field("apiKey", &D::api_key), field("model", &D::model),
                      field("hints", &D::hints).absent_omitted()};
}
constexpr std::string_view record_name(const AiProfileData*) { return "AiProfileData"; }

constexpr auto fields_of(const AiProfileEnvelope*) {
    using E = AiProfileEnvelope;
    return std::tuple{core::field("kind", &E::kind), core::field("v", &E::v), core::field("data", &E::data)};
}
constexpr std::string_view record_name(const AiProfileEnvelope*) { return "AiProfileEnvelope"; }

// Only the name is given here, as the field table comes with the ProfileBundle template in the
// header.
constexpr std::string_view record_name(const AiProfileBundleEnvelope*) { return "AiProfileBundleEnvelope"; }

constexpr auto fields_of(const ApiProfileFilter*) {
    return std::tuple{core::field("toolIds", &ApiProfileFilter::tool_ids).absent_omitted(),
                      core::field("ids", &ApiProfileFilter::ids).absent_omitted()};
}
constexpr std::string_view record_name(const ApiProfileFilter*) { return "ApiProfileFilter"; }

namespace {

// Other writers spell the base URL `baseUrl` or `base_url`: a text gives one spelling, read as
// `baseURL`.
Result<void> spell_base_url_once(nlohmann::json& data) {
    // Anything but an object passes through untouched and is left to the record reader.
    if (!data.is_object()) return {};
    const char* given = nullptr;
    // The loop goes on after a match, because `baseURL` next to `base_url` are different keys to
    // the strict parser and only this check sees them as duplicates.
    for (const char* key : {"baseURL", "baseUrl", "base_url"}) {
        if (!data.contains(key)) continue;
        if (given) return std::unexpected(AppError::json("duplicate field `baseURL`"));
        given = key;
    }
    if (!given || std::string_view(given) == "baseURL") return {};
    auto url = std::move(data[given]);
    // Checked before the rename, so the error names the key as the text spelled it.
    if (!url.is_string()) return std::unexpected(jf::invalid_type(url, "a string", given));
    data.erase(given);
    data["baseURL"] = std::move(url);
    return {};
}

}  // namespace

nlohmann::ordered_json to_json(const AiProfileData& d) { return core::record_json(d); }
nlohmann::ordered_json to_json(const AiProfileEnvelope& e) { return core::record_json(e); }
nlohmann::ordered_json to_json(const AiProfileBundleEnvelope& e) { return core::record_json(e); }
nlohmann::ordered_json to_json(const ApiProfileFilter& f) { return core::record_json(f); }

Result<AiProfileEnvelope> parse_ai_profile_envelope(std::string_view text) {
    auto doc = TRY(jf::parse_strict(text));
    // A missing `data` is not reported here; the record reader gets the document as it is.
    if (doc.is_object())
        if (auto data = doc.find("data"); data != doc.end()) TRY(spell_base_url_once(*data));
    return core::read_record<AiProfileEnvelope>(doc);
}

Result<AiProfileBundleEnvelope> parse_ai_profile_bundle_envelope(std::string_view text) {
    // No respelling here: manifest and data stay plain JSON, so any base URL in them keeps its
    // key.
    return core::read_record<AiProfileBundleEnvelope>(TRY(jf::parse_strict(text)));
}

Result<ApiProfileFilter> api_profile_filter_from_json(const nlohmann::json& value) {
    return core::read_record<ApiProfileFilter>(value);
}

Result<ApiProfileFilter> parse_api_profile_filter(std::string_view text) {
    return api_profile_filter_from_json(TRY(jf::parse_strict(text)));
}

}  // namespace tarnlex::api_config
