/*
 * Supplies the Grok tests with logins, stored profiles and a model server. The constructor points
 * HOME at the private folder and starts a stub that answers by bearer key. Text from auth_for
 * serves as auth.json or, through add_oauth, as the encrypted payload of a profile, while add_key
 * stores a profile aimed at the stub with the key it accepts.
 */
#include "tool_config/grok_fixture.h"

#include <nlohmann/json.hpp>

#include "api_config/profile_store.h"
#include "core/json_utils.h"
#include "secrets/local_crypto.h"

namespace tarnlex::tool_config::grok::test {

std::string auth_for(const std::string& email, const std::string& key) {
    return core::dump_json(nlohmann::json{{"xai", {{"key", key}, {"email", email}, {"expires_at", "2030-01-01"}, {"auth_mode", "oauth"}}}}, 2);
}

GrokEnv::GrokEnv()
    : home_env_("HOME", home_.path().c_str()), models_([](const tarnlex::testing::StubRequest& r) {
          if (r.target != "/v1/models" || r.headers.count("authorization") == 0 ||
              r.headers.at("authorization") != "Bearer sk-good")
              return tarnlex::testing::StubResponse{401, "{}", {}};
          return tarnlex::testing::StubResponse{
              200, R"({"data":[{"id":"m-remote"},{"object":"model"},{"id":""},{"id":"grok-4.5"}]})", {}};
      }) {}

std::string GrokEnv::active(const std::string& workspace) {
    // MAX over no rows gives NULL, which becomes ''. A row without a workspace counts as local.
    return scalar("SELECT COALESCE(MAX(id), '') FROM api_profiles WHERE tool_id='grok' AND is_active=1 AND "
                  "COALESCE(workspace_id,'local')='" + workspace + "'");
}

std::string GrokEnv::add_oauth(const std::string& name, const std::string& login_text, const std::string& workspace) {
    api_config::NewProfile p;
    p.id = *api_config::new_profile_id();
    p.name = name;
    p.provider = "xai-oauth";
    p.tool_id = "grok";
    p.auth_type = "oauth";
    p.oauth_payload = *secrets::encrypt_value(login_text);
    p.workspace_id = workspace;
    EXPECT_TRUE(api_config::insert_profile(db(), p));
    return p.id;
}

std::string GrokEnv::add_key(const std::string& workspace, const std::string& model) {
    // The extra slashes leave the stored address in need of trimming before a path is added.
    return profiles_.add("key-" + model, workspace, "grok", "xai", "sk-good", models_base() + "///", model);
}

}  // namespace tarnlex::tool_config::grok::test
