#pragma once
// The records through which profiles leave the application: the share text of one profile and
// of an export, and the share export's selection. Framing, sealing and version checks belong to
// the operations that use them. Readers ignore unknown keys and refuse a key given twice.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::api_config {

struct AiProfileHints {
    std::optional<std::string> tool_id;
    std::optional<bool> use_proxy;
    bool operator==(const AiProfileHints&) const = default;
};

struct AiProfileData {
    std::string name, provider, base_url, api_key, model;
    std::optional<AiProfileHints> hints;
    bool operator==(const AiProfileData&) const = default;
};

struct AiProfileEnvelope {
    std::string kind{"ai.profile"};
    std::uint64_t v = 1;
    AiProfileData data;
    bool operator==(const AiProfileEnvelope&) const = default;
};

// The bundle's frame around the sync export's own manifest and data: written with them as the
// sync area's records, read with them as the JSON they came as, for the sync area to read.
template <class Manifest, class Data>
struct ProfileBundle {
    std::string kind{"ai.profile.bundle"};
    std::uint64_t v = 1;
    Manifest manifest;
    Data data;
    bool operator==(const ProfileBundle&) const = default;
};
template <class Manifest, class Data>
constexpr auto fields_of(const ProfileBundle<Manifest, Data>*) {
    using B = ProfileBundle<Manifest, Data>;
    return std::tuple{core::field("kind", &B::kind), core::field("v", &B::v), core::field("manifest", &B::manifest),
                      core::field("data", &B::data)};
}
using AiProfileBundleEnvelope = ProfileBundle<nlohmann::json, nlohmann::json>;

struct ApiProfileFilter {
    std::optional<std::vector<std::string>> tool_ids;
    std::optional<std::vector<std::string>> ids;
    bool operator==(const ApiProfileFilter&) const = default;
};

// Written with their members in table order (camelCase keys; `baseURL` for the base URL).
nlohmann::ordered_json to_json(const AiProfileData& data);
nlohmann::ordered_json to_json(const AiProfileEnvelope& envelope);
nlohmann::ordered_json to_json(const AiProfileBundleEnvelope& envelope);
nlohmann::ordered_json to_json(const ApiProfileFilter& filter);

// Read from text parsed strictly (a key given twice anywhere is an error). `AiProfileData`
// accepts `baseUrl` and `base_url` for `baseURL`; more than one of them is a duplicate.
Result<AiProfileEnvelope> parse_ai_profile_envelope(std::string_view text);
Result<AiProfileBundleEnvelope> parse_ai_profile_bundle_envelope(std::string_view text);
Result<ApiProfileFilter> parse_api_profile_filter(std::string_view text);
// The same from values already parsed strictly.
Result<ApiProfileFilter> api_profile_filter_from_json(const nlohmann::json& value);

}  // namespace tarnlex::api_config
