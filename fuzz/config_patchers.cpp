// Other tools' configuration files as we edit them: config.toml through the in-place editor
// (every edit must parse back to the document it was given), and JSON documents through the
// strict reader and the writer's serialiser.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <toml++/toml.h>

#include "codex_config/config_edit.h"
#include "codex_config/document.h"
#include "core/json_utils.h"

namespace {

// A change chosen by the input's last byte: a managed key set, a table added, a key removed.
void change(toml::table& table, unsigned char pick) {
    switch (pick % 4) {
        case 0: table.insert_or_assign("model_provider", "tarnlex"); break;
        case 1: {
            auto* providers = table["model_providers"].as_table();
            if (!providers) table.insert_or_assign("model_providers", toml::table{}), providers = table["model_providers"].as_table();
            providers->insert_or_assign("tarnlex", toml::table{{"name", "T"}, {"base_url", "https://x"}});
            break;
        }
        case 2:
            if (!table.empty()) table.erase(table.begin());
            break;
        default:
            if (auto* servers = table["mcp_servers"].as_table(); servers && !servers->empty()) servers->erase(servers->begin());
            else table.insert_or_assign("approval_policy", "never");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto doc = tarnlex::codex_config::parse_config_text(text)) {
        toml::table changed = *doc;
        change(changed, size ? data[size - 1] : 0);
        auto edited = tarnlex::codex_config::edit_config_text(text, changed);
        if (edited) {
            auto again = tarnlex::codex_config::parse_config_text(*edited);
            if (!again || !tarnlex::codex_config::same_config(*again, changed)) std::abort();  // an edit that says something else
        }
    }
    std::optional<tarnlex::core::RepeatedKey> repeated;
    try {
        const auto doc = tarnlex::core::parse_json_or_throw(text, repeated);
        (void)tarnlex::core::dump_json(doc, 2, tarnlex::core::JsonText::utf8_replaced);
    } catch (const std::exception& e) {
        (void)tarnlex::core::parse_error_without_text(e);
    }
    const auto ordered = tarnlex::core::parse_ordered_json(text);
    if (!ordered.is_discarded()) (void)tarnlex::core::dump_json(ordered, -1, tarnlex::core::JsonText::ascii);
    return 0;
}
