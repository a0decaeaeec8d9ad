#pragma once
// Pi's models.json: the base-URL override of a provider Pi knows and the whole entry of a custom
// endpoint, under `providers`. Everything else in the file is the user's or Pi's and survives
// every write; a file that does not parse is never overwritten.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::tool_config::pi {

using json = workspace::json;

// Blank is {}; otherwise the parsed value of any kind, or the format message naming file_label.
Fallible<json> parse_models_json(std::string_view text, std::string_view file_label);
// Local: missing is {} ("读取 models.json 失败: {err}").
Fallible<json> read_models_json();
Fallible<void> write_models_json(const json& value);
// In a workspace; the remote label is "远端 models.json".
Fallible<json> read_models_json_in_workspace(ssh::SshConnectionPool& pool, std::string_view workspace_id);
Fallible<void> write_models_json_in_workspace(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                              const json& value);

// providers.<provider>, created when missing; a message when the document, `providers` or the
// entry is not an object.
Fallible<json*> provider_entry(json& doc, const std::string& provider);
// The edits change doc in place and answer whether it changed (false: nothing to write).
Fallible<bool> apply_base_url_override(json& doc, std::string_view provider, std::string_view base_url);
Fallible<void> apply_custom_provider(json& doc, std::string_view provider, std::string_view base_url,
                                     std::string_view api, const std::vector<std::string>& model_ids);
// Removes baseUrl (whole: also api and models), then an empty entry and an empty `providers`.
bool remove_provider_override(json& doc, std::string_view provider, bool whole);

// Local read, apply, write (the override only when something changed).
Fallible<void> set_provider_base_url(std::string_view provider, std::string_view base_url);
Fallible<void> upsert_custom_provider(std::string_view provider, std::string_view base_url, std::string_view api,
                                      const std::vector<std::string>& model_ids);

// Trimmed, without any trailing "/".
std::string clean_base_url(std::string_view base_url);

}  // namespace tarnlex::tool_config::pi
