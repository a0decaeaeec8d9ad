/*
 * Builds the vendors' base addresses from the stored settings, starting from the defaults and
 * replacing one only by a value that is still non-empty after normalising.
 */
#include "api_config/vendor_endpoints.h"

#include "database/database.h"
#include "http/probe_text.h"

namespace tarnlex::api_config {
namespace {

void take_setting(const database::SettingPairs& settings, std::string_view key, std::string& slot) {
    for (const auto& [k, v] : settings) {
        if (k != key) continue;
        std::string base = http::normalize_base(v);
        // A blank value leaves the slot as it was; if a key is repeated, its last non-blank value
        // wins.
        if (!base.empty()) slot = std::move(base);
    }
}

}  // namespace

VendorEndpoints read_vendor_endpoints(const database::SettingPairs& settings) {
    VendorEndpoints out;
    take_setting(settings, kAnthropicBaseKey, out.anthropic);
    take_setting(settings, kGoogleBaseKey, out.google);
    take_setting(settings, kOpenAiBaseKey, out.openai);
    return out;
}

VendorEndpoints vendor_endpoints_of(database::Database& db) {
    return read_vendor_endpoints(database::all_settings_or_empty(database::get_all_settings(db, db.main())));
}

}  // namespace tarnlex::api_config
