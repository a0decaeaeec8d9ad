/*
 * Reads models.json, edits one provider's entry in the parsed document and writes it back, on this
 * machine or through a workspace's connection. The editing functions touch only the document
 * handed to them, so local commands and callers working on a workspace follow the same rules. A
 * read must succeed before an edit is tried: a parse error comes back as a message and ends the
 * chain before the write.
 */
#include "tool_config/pi/models_file.h"

#include <fmt/format.h>

#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "tool_config/pi/local_files.h"
#include "tool_config/pi/paths.h"
#include "workspace/file_transport.h"

namespace tarnlex::tool_config::pi {

// Whitespace goes first so that the slashes before it are at the end when they are cut: "
// host/v1// " becomes "host/v1". Blank input, or a lone "/", gives an empty string, which
// apply_base_url_override takes as a request to remove.
std::string clean_base_url(std::string_view base_url) {
    return std::string(core::trim_trailing_slashes(core::trim(base_url)));
}

Fallible<json> parse_models_json(std::string_view text, std::string_view file_label) {
    // An empty file counts as an empty document, since the parser would reject it and no provider
    // could then be added.
    if (core::is_blank(text)) return json::object();
    try {
        return core::parse_json_or_throw(text);
    } catch (const json::exception& e) {
        return std::unexpected(fmt::format(
            "Pi 的 models.json 格式有误，为避免覆盖你手写的配置已中止写入：{}（文件：{}）", core::parse_error_without_text(e),
            file_label));
    }
}

Fallible<json> read_models_json() {
    const auto path = TRY(models_json_path());
    auto text = TRY(workspace::read_local_text(path, "models.json"));
    if (!text) return json::object();
    return parse_models_json(*text, path.string());
}

Fallible<void> write_models_json(const json& value) {
    return write_agent_json(TRY(models_json_path()), value, "models.json",
                            core::NewFileMode::Default);
}

Fallible<json> read_models_json_in_workspace(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    auto text = TRY(workspace::read_text(pool, workspace_id, TRY(models_json_address())));
    if (!text) return json::object();
    return parse_models_json(*text, "远端 models.json");
}

Fallible<void> write_models_json_in_workspace(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                              const json& value) {
    const auto file = TRY(models_json_address());
    auto text = TRY(workspace::pretty_json(value, "models.json"));
    text += '\n';
    return workspace::write_text(pool, workspace_id, file, text);
}

// The pointer aims into doc, so use it only while doc is alive and the entry is still in it. For
// provider x, {} grows to {"providers":{"x":{}}} and the caller fills the entry.
Fallible<json*> provider_entry(json& doc, const std::string& provider) {
    if (!doc.is_object()) return std::unexpected(core::say("tool_config.pi_models_not_object", "Pi 的 models.json 顶层不是对象，已中止写入"));
    auto& providers = doc["providers"];
    // Indexing a missing key inserts null, so an absent member and an explicit null both become an
    // empty object; any other non-object is refused rather than replaced.
    if (providers.is_null()) providers = json::object();
    if (!providers.is_object())
        return std::unexpected(core::say("tool_config.pi_providers_not_object", "Pi 的 models.json 里 providers 不是对象，已中止写入"));
    auto& entry = providers[provider];
    if (entry.is_null()) entry = json::object();
    if (!entry.is_object())
        return std::unexpected(core::say("tool_config.pi_provider_not_object", "models.json 里 providers.{provider} 不是对象，已中止写入", {provider}));
    return &entry;
}

Fallible<bool> apply_base_url_override(json& doc, std::string_view provider, std::string_view base_url) {
    const auto base = clean_base_url(base_url);
    const auto id = core::trim(provider);
    // Removal comes before the provider check, so a blank URL with a blank provider answers false,
    // not an error.
    if (base.empty()) return remove_provider_override(doc, id, false);
    if (id.empty()) return std::unexpected(core::say("tool_config.provider_empty", "provider 不能为空"));
    auto* entry = TRY(provider_entry(doc, id));
    (*entry)["baseUrl"] = base;
    // True even when the same URL was already there, as the old value is not compared.
    return true;
}

// The input is checked and the model list built before provider_entry can add anything, so a
// refused call leaves doc as it was. Other members of the entry are kept.
Fallible<void> apply_custom_provider(json& doc, std::string_view provider, std::string_view base_url,
                                     std::string_view api, const std::vector<std::string>& model_ids) {
    const auto id = core::trim(provider);
    const auto base = clean_base_url(base_url);
    if (id.empty()) return std::unexpected(core::say("tool_config.provider_empty", "provider 不能为空"));
    if (base.empty()) return std::unexpected(core::say("tool_config.endpoint_needs_url", "自定义端点必须填接口地址"));
    auto models = json::array();
    for (const auto& model : model_ids) {
        auto trimmed = core::trim(model);
        // Blank names are dropped and duplicates kept: [" a ", "", "a"] gives two models with id
        // a.
        if (!trimmed.empty()) models.push_back({{"id", std::move(trimmed)}});
    }
    if (models.empty())
        return std::unexpected(core::say("tool_config.endpoint_needs_model", "自定义端点必须至少指定一个模型，否则 Pi 侧不会出现任何可用模型"));
    auto* entry = TRY(provider_entry(doc, id));
    (*entry)["baseUrl"] = base;
    (*entry)["api"] = std::string(api);
    (*entry)["models"] = std::move(models);
    return {};
}

bool remove_provider_override(json& doc, std::string_view provider, bool whole) {
    const auto id = core::trim(provider);
    if (id.empty() || !doc.is_object()) return false;
    auto providers = doc.find("providers");
    if (providers == doc.end() || !providers->is_object()) return false;
    auto entry = providers->find(id);
    if (entry == providers->end() || !entry->is_object()) return false;
    std::size_t removed = entry->erase("baseUrl");
    // erase by key answers 0 or 1, so removed counts the members that existed, at most 3.
    if (whole) removed += entry->erase("api") + entry->erase("models");
    if (removed == 0) return false;
    // Emptied containers go from the inside out: {"providers":{"x":{"baseUrl":"u"}}} ends as {}.
    if (entry->empty()) providers->erase(entry);
    if (providers->empty()) doc.erase(providers);
    return true;
}

Fallible<void> set_provider_base_url(std::string_view provider, std::string_view base_url) {
    auto doc = TRY(read_models_json());
    // Clearing an override that is not there writes nothing, so models.json is not created just to
    // hold {}.
    if (TRY(apply_base_url_override(doc, provider, base_url))) return write_models_json(doc);
    return {};
}

Fallible<void> upsert_custom_provider(std::string_view provider, std::string_view base_url, std::string_view api,
                                      const std::vector<std::string>& model_ids) {
    auto doc = TRY(read_models_json());
    TRY(apply_custom_provider(doc, provider, base_url, api, model_ids));
    return write_models_json(doc);
}

}  // namespace tarnlex::tool_config::pi
