#pragma once
// Making a profile take effect in the local Codex files. Each apply reads config.toml strictly
// first and refuses, writing nothing, when it exists but cannot be read or parsed; it changes only
// the provider selection and writes config.toml back with a backup, auth.json owner-only.
#include <string>
#include <string_view>

#include "api_config/proxy_services.h"
#include "codex_config/provider_blocks.h"
#include "core/error.h"

namespace tarnlex::codex_config {

// The login text as written to auth.json: trimmed, and it must be JSON
// ("OAuth 凭证格式错误（不是合法 JSON）: {err}").
Fallible<std::string> oauth_login_text(std::string_view auth_text);

// An API-key profile: model_provider, model, model_context_window and the managed entry of its
// provider id, and auth.json in the API-key form when the key is not empty, both backed up first.
// A Chat Completions endpoint is reached through the local proxy, and auth.json then holds the
// proxy's access key of this run while the profile's key stays in the proxy.
Fallible<void> apply_api_profile_to_config(const CodexApiConfig& config);
// The same profile written again without backups: at start with this run's access key, at a clean
// exit (ProxyUse::Direct) as the endpoint itself with its own key, so that no Codex started while
// we are stopped sends anything to the proxy's port, which another program may then hold.
Fallible<void> rewrite_api_profile(const CodexApiConfig& config, api_config::ProxyUse use);
// An OAuth profile: auth.json becomes the login text (trimmed, it must be JSON), and an existing
// config.toml loses the provider selection and every managed entry.
Fallible<void> apply_oauth_profile(std::string_view auth_text);
// No profile: an existing config.toml is cleaned as for an OAuth login, an existing auth.json
// becomes "{}".
Fallible<void> clear_local_selection();

// The selection as the local files hold it (strict; empty strings for what is missing).
Fallible<CodexApiConfig> get_codex_api_config();

}  // namespace tarnlex::codex_config
