#include "api_config/share_records.h"

#include "database/json_fields.h"

namespace tarnlex::api_config {
namespace jf = database::json_fields;
namespace {

Result<std::uint64_t> version_of(const nlohmann::json& object) {
    auto v = object.find("v");
    if (v == object.end()) return std::unexpected(AppError::json("missing field `v`"));
    if (!v->is_number_unsigned()) return std::unexpected(jf::invalid_type(*v, "u64", "v"));
    return v->get<std::uint64_t>();
}

Result<const nlohmann::json*> member(const nlohmann::json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return std::unexpected(AppError::json("missing field `" + std::string(key) + "`"));
    return &*it;
}

Result<AiProfileHints> hints_from_json(const nlohmann::json& value) {
    auto r = TRY(jf::FieldReader::of(value, "AiProfileHints"));
    return AiProfileHints{TRY(r.optional_text("toolId")), TRY(r.optional_boolean("useProxy"))};
}

}  // namespace

nlohmann::ordered_json to_json(const AiProfileData& d) {
    nlohmann::ordered_json j{{"name", d.name}, {"provider", d.provider}, {"baseURL", d.base_url}, {"apiKey", d.api_key}, {"model", d.model}};
    if (d.hints) {
        nlohmann::ordered_json h = nlohmann::ordered_json::object();
        if (d.hints->tool_id) h["toolId"] = *d.hints->tool_id;
        if (d.hints->use_proxy) h["useProxy"] = *d.hints->use_proxy;
        j["hints"] = h;
    }
    return j;
}

nlohmann::ordered_json to_json(const AiProfileEnvelope& e) {
    return nlohmann::ordered_json{{"kind", e.kind}, {"v", e.v}, {"data", to_json(e.data)}};
}

nlohmann::ordered_json to_json(const AiProfileBundleEnvelope& e) {
    return nlohmann::ordered_json{{"kind", e.kind}, {"v", e.v}, {"manifest", e.manifest}, {"data", e.data}};
}

nlohmann::ordered_json to_json(const ApiProfileFilter& f) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (f.tool_ids) j["toolIds"] = *f.tool_ids;
    if (f.ids) j["ids"] = *f.ids;
    return j;
}

nlohmann::ordered_json to_json(const CrossImportItem& i) {
    nlohmann::ordered_json j{{"sourceProfileId", i.source_profile_id}, {"targetProvider", i.target_provider}};
    if (i.name) j["name"] = *i.name;
    j["displayName"] = i.display_name;
    return j;
}

Result<AiProfileData> ai_profile_data_from_json(const nlohmann::json& value) {
    auto r = TRY(jf::FieldReader::of(value, "AiProfileData"));
    AiProfileData d;
    d.name = TRY(r.text("name"));
    d.provider = TRY(r.text("provider"));
    int aliases = 0;
    for (const char* key : {"baseURL", "baseUrl", "base_url"}) {
        if (!value.contains(key)) continue;
        if (++aliases > 1) return std::unexpected(AppError::json("duplicate field `baseURL`"));
        d.base_url = TRY(r.text(key));
    }
    if (aliases == 0) return std::unexpected(AppError::json("missing field `baseURL`"));
    d.api_key = TRY(r.text("apiKey"));
    d.model = TRY(r.text("model"));
    if (auto h = value.find("hints"); h != value.end() && !h->is_null()) d.hints = TRY(hints_from_json(*h));
    return d;
}

Result<AiProfileEnvelope> parse_ai_profile_envelope(std::string_view text) {
    auto doc = TRY(jf::parse_strict(text));
    auto r = TRY(jf::FieldReader::of(doc, "AiProfileEnvelope"));
    AiProfileEnvelope e;
    e.kind = TRY(r.text("kind"));
    e.v = TRY(version_of(doc));
    e.data = TRY(ai_profile_data_from_json(*TRY(member(doc, "data"))));
    return e;
}

Result<AiProfileBundleEnvelope> parse_ai_profile_bundle_envelope(std::string_view text) {
    auto doc = TRY(jf::parse_strict(text));
    auto r = TRY(jf::FieldReader::of(doc, "AiProfileBundleEnvelope"));
    AiProfileBundleEnvelope e;
    e.kind = TRY(r.text("kind"));
    e.v = TRY(version_of(doc));
    e.manifest = *TRY(member(doc, "manifest"));
    e.data = *TRY(member(doc, "data"));
    return e;
}

Result<ApiProfileFilter> api_profile_filter_from_json(const nlohmann::json& value) {
    auto r = TRY(jf::FieldReader::of(value, "ApiProfileFilter"));
    return ApiProfileFilter{TRY(r.optional_text_list("toolIds")), TRY(r.optional_text_list("ids"))};
}

Result<ApiProfileFilter> parse_api_profile_filter(std::string_view text) {
    return api_profile_filter_from_json(TRY(jf::parse_strict(text)));
}

Result<CrossImportItem> cross_import_item_from_json(const nlohmann::json& value) {
    auto r = TRY(jf::FieldReader::of(value, "CrossImportItem"));
    CrossImportItem i;
    i.source_profile_id = TRY(r.text("sourceProfileId"));
    i.target_provider = TRY(r.text("targetProvider"));
    i.name = TRY(r.optional_text("name"));
    i.display_name = TRY(r.text("displayName"));
    return i;
}

Result<CrossImportItem> parse_cross_import_item(std::string_view text) {
    return cross_import_item_from_json(TRY(jf::parse_strict(text)));
}

}  // namespace tarnlex::api_config
