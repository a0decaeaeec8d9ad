#pragma once
// The self-hosted OpenAI-compatible gateways of "custom" profiles, written into OpenCode's
// opencode.json as providers of our own: their keys begin with "tarnlex-", every other provider
// belongs to the user and is never touched. A file that cannot be read, does not parse or whose
// top level is not an object is never replaced.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::tool_config::opencode {

inline constexpr std::string_view kCustomProvider = "custom";
inline constexpr std::string_view kClaudeReuseProvider = "_claude_reuse";
inline constexpr std::string_view kManagedPrefix = "tarnlex-";
// The model a Claude-reuse profile without one of its own runs.
inline constexpr std::string_view kClaudeReuseDefaultModel = "anthropic/claude-opus-4-6";

// "tarnlex-" and the first 8 ASCII letters or digits of the profile id, in their own case.
std::string slugify(std::string_view profile_id);
// What OpenCode's --model takes for a profile: "<slug>/<model>" for a custom gateway, the trimmed
// model otherwise, the default model for a Claude-reuse profile without one; none when empty.
std::optional<std::string> model_reference(std::string_view provider, std::string_view profile_id, std::string_view model);
// Trimmed, trailing "/" removed, and "/v1" appended to an address of scheme and host only.
std::string normalize_base_url(std::string_view base_url);

// Writes the profile's gateway entry under its slug, replacing the entry whole.
Fallible<void> upsert_custom_gateway(std::string_view profile_id, std::string_view name, std::string_view base_url,
                                     std::string_view model);
// Removes every managed entry but `keep`; writes only when one was removed, and creates nothing.
Fallible<void> remove_managed_providers(const std::optional<std::string>& keep);

}  // namespace tarnlex::tool_config::opencode
