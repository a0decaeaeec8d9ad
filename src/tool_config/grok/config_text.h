#pragma once
// Grok's config.toml as lines of text: our block points Grok at a custom endpoint with a list of
// models; stripping it also drops every [endpoints] and [model.*] table outside it, so Grok never
// mixes ours with stale ones. Pure functions; the file operations are config_file.h.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnlex::tool_config::grok {

std::string managed_block_open();
// The models every list this tool writes starts with.
inline constexpr std::string_view kKnownModels[] = {"grok-4.6", "grok-4.5", "grok-build"};

// The text without our block and without the endpoint and model tables; CRLF becomes LF and
// trailing empty lines collapse to one line feed.
std::string strip_managed_block(std::string_view text);
// The stripped text, one empty line, and a fresh block for this endpoint, key and models.
std::string render_profile_block(std::string_view text, std::string_view base_url, std::string_view key,
                                 const std::vector<std::string>& models);
// The base URL trimmed and without trailing "/" ("端点地址不能为空"); "API 密钥不能为空" for a blank key.
Fallible<std::string> validate_endpoint(std::string_view base_url, std::string_view key);

}  // namespace tarnlex::tool_config::grok
