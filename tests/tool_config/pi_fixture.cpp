/*
 * Builds the stored logins and login entries the Pi tests start from; a profile goes straight into
 * the database with its payload encrypted, so no file of Pi's is touched.
 */
#include "tool_config/pi_fixture.h"

#include "api_config/profile_store.h"
#include "secrets/local_crypto.h"

namespace tarnlex::tool_config::pi::test {

std::string PiEnv::oauth_profile(const std::string& provider, const std::optional<std::string>& entry,
                                 const std::string& workspace) {
    api_config::NewProfile p;
    p.id = *api_config::new_profile_id();
    p.name = "login-" + provider;
    p.provider = provider;
    p.tool_id = "pi";
    p.auth_type = "oauth";
    if (entry) p.oauth_payload = *secrets::encrypt_value(*entry);
    p.workspace_id = workspace;
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(api_config::insert_profile(db(), p));
    return p.id;
}

nlohmann::json oauth_entry(const std::string& refresh, const std::string& access) {
    // The fixed expiry lets tests compare whole entries.
    return {{"type", "oauth"}, {"refresh", refresh}, {"access", access}, {"expires", 1700000000000LL}};
}

}  // namespace tarnlex::tool_config::pi::test
