#pragma once
// The provider selection Codex reads from config.toml: model_provider, model,
// model_context_window and the provider entries we manage under model_providers (marked
// x_tarnlex_managed = true). Pure functions on the document.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "codex_config/toml_fwd.h"
#include "core/error.h"
#include "core/record_json.h"
#include "core/record_type.h"

namespace tarnlex::codex_config {

// The provider selection exchanged with the front-end (all four members required on input).
struct CodexApiConfig {
    std::string base_url;
    std::string api_key;
    std::string model;
    std::string model_provider;
    bool operator==(const CodexApiConfig&) const = default;
};
constexpr auto fields_of(const CodexApiConfig*) {
    using C = CodexApiConfig;
    return std::tuple{core::field("base_url", &C::base_url), core::field("api_key", &C::api_key),
                      core::field("model", &C::model), core::field("model_provider", &C::model_provider)};
}
core::RecordType record_type(const CodexApiConfig*);
nlohmann::ordered_json to_json(const CodexApiConfig& config);

// model_provider trimmed; "custom" when empty; "<p>-custom" for Codex's own ids (openai, ollama,
// lmstudio in any case).
std::string provider_id(std::string_view model_provider);
// The context window of a model id (bracket suffix "[1m]"/"[200k]", then known families).
std::optional<std::int64_t> context_window(std::string_view model);

// A table whose x_tarnlex_managed is the boolean true.
bool is_managed_entry(const toml::node& value);
// An unmarked entry of the managed shape: a table holding only name, wire_api, base_url and
// requires_openai_auth, whose name equals its key.
bool has_managed_shape(std::string_view key, const toml::node& value);
// Deletes the managed entries of model_providers not in keep, and model_providers when it ends
// up empty; true when an entry was deleted.
bool remove_managed_providers(toml::table& doc, const std::vector<std::string>& keep);
// The first key (in key order, from after) that is a managed entry or an unmarked entry of the
// managed shape (only name, wire_api, base_url, requires_openai_auth; name equal to its key).
std::optional<std::string> find_managed_provider(const toml::table& model_providers,
                                                 const std::optional<std::string>& after = std::nullopt);

// True when the endpoint speaks Chat Completions and must be reached through the local proxy
// listening on proxy_port (Ollama, the Kimi coding API, SiliconFlow); false for a URL already
// pointing at that proxy.
bool classify_base_url(std::string_view base_url, std::string_view model_provider, std::uint16_t proxy_port);

// Deletes model_provider, model and model_context_window and every managed entry; true when
// anything was deleted.
bool clear_provider_selection(toml::table& doc);

}  // namespace tarnlex::codex_config
