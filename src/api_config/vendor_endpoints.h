#pragma once
// The vendors' public API addresses that key tests and model lists fall back to. Each is a
// setting with the public address as its default, so a user or a test can point it elsewhere.
#include <string>
#include <string_view>

#include "database/settings.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::api_config {

inline constexpr std::string_view kAnthropicBaseKey = "api.anthropicBaseUrl";
inline constexpr std::string_view kGoogleBaseKey = "api.googleBaseUrl";
inline constexpr std::string_view kOpenAiBaseKey = "api.openaiBaseUrl";

inline constexpr std::string_view kDefaultAnthropicBase = "https://api.anthropic.com";
inline constexpr std::string_view kDefaultGoogleBase = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kDefaultOpenAiBase = "https://api.openai.com";
// The Z.ai API: its Anthropic-compatible endpoint takes the key as a Bearer token.
inline constexpr std::string_view kZaiHost = "api.z.ai";

struct VendorEndpoints {
    std::string anthropic{kDefaultAnthropicBase};
    std::string google{kDefaultGoogleBase};
    std::string openai{kDefaultOpenAiBase};
};

// The settings' values (normalised), the default where a setting is missing or blank.
VendorEndpoints read_vendor_endpoints(const database::SettingPairs& settings);
// The same from the database; the defaults when the settings cannot be read.
VendorEndpoints vendor_endpoints_of(database::Database& db);

}  // namespace tarnlex::api_config
