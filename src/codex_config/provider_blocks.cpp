/*
 * Derives the values of a provider selection and removes that selection from a config.toml
 * document, working on its arguments alone. Entries are recognised in two ways: the marker, which
 * alone permits deletion, and the bare shape, which find_managed_provider accepts as well.
 * clear_provider_selection is the full removal, built on remove_managed_providers with nothing to
 * keep.
 */
#include "codex_config/provider_blocks.h"

#include <charconv>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/record_type_of.h"
#include "core/text.h"

namespace tarnlex::codex_config {
namespace {

// N of a bracket suffix "[<N><unit>]" with N a positive integer, else none.
std::optional<std::int64_t> bracket_window(const std::string& key) {
    const auto open = key.find('[');
    if (open == std::string::npos) return std::nullopt;
    const auto close = key.find(']', open + 1);
    if (close == std::string::npos) return std::nullopt;
    const std::string inner = core::trim(std::string_view(key).substr(open + 1, close - open - 1));
    if (inner.empty()) return std::nullopt;
    // context_window has lowercased the key, so "[1M]" arrives here as "[1m]".
    const char unit = inner.back();
    if (unit != 'm' && unit != 'k') return std::nullopt;
    const std::string number = core::trim(std::string_view(inner).substr(0, inner.size() - 1));
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // ec is tested before front(), which must not be called on the empty number that "[m]" leaves.
    // The end test rejects "[1.5m]", where parsing stops at the dot.
    if (ec != std::errc() || end != number.data() + number.size() || n <= 0 || number.front() == '+') return std::nullopt;
    // The units differ in kind: "[1m]" gives 1048576, a binary million, while "[200k]" gives
    // 200000.
    const std::int64_t scale = unit == 'm' ? 1048576 : 1000;
    // Dividing the limit instead of multiplying n finds the overflow before it can happen.
    if (n > INT64_MAX / scale) return std::nullopt;
    return n * scale;
}

}  // namespace

core::RecordType record_type(const CodexApiConfig*) { return core::record_type_of<CodexApiConfig>("CodexApiConfig"); }
nlohmann::ordered_json to_json(const CodexApiConfig& config) { return core::record_json(config); }

std::string provider_id(std::string_view model_provider) {
    const std::string trimmed = core::trim(model_provider);
    if (trimmed.empty()) return "custom";
    // Lowercase serves the comparison only; the result keeps the caller's case, so " OpenAI "
    // becomes "OpenAI-custom".
    const std::string lower = core::ascii_lower(trimmed);
    if (lower == "openai" || lower == "ollama" || lower == "lmstudio") return trimmed + "-custom";
    return trimmed;
}

std::optional<std::int64_t> context_window(std::string_view model) {
    std::string key = core::ascii_lower(core::trim(model));
    // Drops everything up to the last slash: "vendor/glm-4.6" is looked up as "glm-4.6".
    if (auto slash = key.rfind('/'); slash != std::string::npos) key = key.substr(slash + 1);
    if (key.empty()) return std::nullopt;
    // A readable suffix beats the family: "glm-4.6[1m]" gives 1048576, not 200000. An unreadable
    // one falls through to the names below.
    if (auto window = bracket_window(key)) return window;
    if (key.starts_with("mimo-v2.5") || key == "mimo-v2-pro" || key == "mimo-v2-omni") return 1048576;
    if (key == "mimo-v2-flash") return 256000;
    if (key.starts_with("glm-4.5")) return 131072;
    // Must come before the "glm-5" prefix, which would also match and give 200000.
    if (key.starts_with("glm-5.3")) return 1000000;
    if (key.starts_with("glm-4.6") || key.starts_with("glm-4.7") || key.starts_with("glm-5")) return 200000;
    if (key == "k3") return 1048576;
    if (key == "kimi-for-coding" || key == "kimi-for-coding-highspeed") return 262144;
    if (key == "deepseek-flash") return 1048576;
    if (key == "deepseek-chat" || key == "deepseek-reasoner" || key.starts_with("deepseek-v3") ||
        key.starts_with("deepseek-v2.5") || key.starts_with("deepseek-r1"))
        return 131072;
    return std::nullopt;
}

bool is_managed_entry(const toml::node& value) {
    const auto* table = value.as_table();
    // value_exact does not convert, so the integer 1 or the string "true" is no marker. The
    // comparison with true also turns down a missing key and a false.
    return table && (*table)["x_tarnlex_managed"].value_exact<bool>() == true;
}

bool remove_managed_providers(toml::table& doc, const std::vector<std::string>& keep) {
    auto* providers = doc["model_providers"].as_table();
    if (!providers) return false;
    // Names are gathered first because erasing inside the loop would invalidate its iterator.
    std::vector<std::string> doomed;
    for (const auto& [key, value] : *providers) {
        const std::string name(key.str());
        if (std::find(keep.begin(), keep.end(), name) == keep.end() && is_managed_entry(value)) doomed.push_back(name);
    }
    for (const auto& name : doomed) providers->erase(name);
    // Also drops a table that was empty from the start, in which case the result is still false.
    if (providers->empty()) doc.erase("model_providers");
    return !doomed.empty();
}

std::optional<std::string> find_managed_provider(const toml::table& model_providers,
                                                 const std::optional<std::string>& after) {
    for (const auto& [key, value] : model_providers) {
        const std::string name(key.str());
        // Passing the last result as after steps on to the next match: with matches "a" and "b",
        // the calls give "a", then "b", then none. This relies on the table iterating in key
        // order.
        if (after && name <= *after) continue;
        if (is_managed_entry(value) || has_managed_shape(name, value)) return name;
    }
    return std::nullopt;
}

bool has_managed_shape(std::string_view key, const toml::node& value) {
    const auto* table = value.as_table();
    if (!table) return false;
    // One foreign key is enough to refuse, the marker included. The other permitted keys may be
    // missing, but name may not, so an empty table fails below.
    for (const auto& [k, v] : *table)
        if (k != "name" && k != "wire_api" && k != "base_url" && k != "requires_openai_auth") return false;
    return (*table)["name"].value<std::string>() == key;
}

bool classify_base_url(std::string_view base_url, std::string_view model_provider, std::uint16_t proxy_port) {
    const std::string url = core::ascii_lower(core::trim(base_url));
    if (url.empty()) return false;
    const auto contains = [&](const std::string& part) { return url.find(part) != std::string::npos; };
    // Comes before the provider tests, so a URL already at the proxy gives false even for
    // "ollama".
    if (contains(fmt::format("127.0.0.1:{}", proxy_port)) || contains(fmt::format("localhost:{}", proxy_port)))
        return false;
    if (core::ascii_lower(model_provider) == "ollama") return true;
    if (contains(":11434")) return true;
    return contains("api.kimi.com/coding") || contains("api.moonshot.cn/coding") || contains("api.siliconflow.cn") ||
           contains("api.siliconflow.com");
}

bool clear_provider_selection(toml::table& doc) {
    bool removed = false;
    // erase stands left of || so that it runs for all three keys; the other way round, the first
    // hit would skip the rest. The return below keeps the same order for the same reason.
    for (const char* key : {"model_provider", "model", "model_context_window"}) removed = doc.erase(key) > 0 || removed;
    return remove_managed_providers(doc, {}) || removed;
}

}  // namespace tarnlex::codex_config
