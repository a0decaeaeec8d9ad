/*
 * Turns the stored settings pairs into the three install addresses, each looked up on its own and
 * replaced by its default when no usable value is found.
 */
#include "providers/install/addresses.h"

#include "core/text.h"

namespace tarnlex::providers::install {
namespace {

std::string setting_or(const database::SettingPairs& settings, std::string_view key, std::string_view fallback) {
    for (const auto& [k, v] : settings)
        if (k == key) {
            std::string value = core::trim(v);
            // A blank value does not end the search, so a later pair with the same key can still
            // supply one.
            if (!value.empty()) return value;
        }
    return std::string(fallback);
}

}  // namespace

InstallAddresses read_install_addresses(const database::SettingPairs& settings) {
    return {setting_or(settings, kNpmRegistryKey, kDefaultNpmRegistry),
            setting_or(settings, kGrokScriptKey, kDefaultGrokScript),
            setting_or(settings, kAntigravityScriptKey, kDefaultAntigravityScript)};
}

}  // namespace tarnlex::providers::install
