#pragma once
// The bodies of the tool detection commands: single, full and cached detection, the tool list,
// custom paths and the enabled flag. Every failure a command shows is its user-facing text.
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "providers/registry.h"
#include "providers/tool_store.h"

namespace tarnlex::providers {

using providers::ProviderRegistry;
using providers::ToolDetectionResult;
using providers::ToolInfo;

inline constexpr std::string_view kCommandLogTarget = "tarnlex_lib::commands::provider";
inline constexpr std::string_view kDetectionStartedEvent = "tool-detection-started";
inline constexpr std::string_view kVersionsUpdatedEvent = "tool-versions-updated";

// Sends a named event to every window; failures are the emitter's to ignore.
using EmitEvent = std::function<void(std::string_view name, const nlohmann::json& payload)>;

Result<ToolDetectionResult> detect_tool(const ProviderRegistry& registry, ToolStore& store,
                                          const std::string& provider_id);
std::vector<ToolDetectionResult> detect_all_tools(const ProviderRegistry& registry, ToolStore& store);
// Answers from cli_tools at once. A stale table also announces a background refresh and starts
// one, unless one is already under way in the process (its "tool-versions-updated" then answers
// this call too), or the last one ended less than `rest` ago (then nothing is announced: the
// table holds what it found). The refresh keeps its own copy of the registry (shared provider
// handles) and the store.
std::vector<ToolDetectionResult> detect_all_tools_cached(const ProviderRegistry& registry,
                                                         std::shared_ptr<ToolStore> store, EmitEvent emit,
                                                         std::chrono::steady_clock::duration rest = {});
std::vector<ToolInfo> list_tools(const ProviderRegistry& registry, ToolStore& store);

Result<void> set_tool_custom_path(ToolStore& store, const ProviderRegistry& registry, const std::string& tool_id,
                                    const std::optional<std::string>& custom_path);
Result<std::optional<std::string>> get_tool_custom_path(ToolStore& store, const std::string& tool_id);
Result<void> set_tool_enabled(ToolStore& store, const ProviderRegistry& registry, const std::string& tool_id,
                                bool enabled);

// One full re-detection; records rows when a store is given, then emits "tool-versions-updated".
void refresh_versions_in_background(const ProviderRegistry& registry, ToolStore* store, const EmitEvent& emit);

// What a cached detection found in the table.
struct CachePlan {
    std::map<std::string, std::string> versions;   // id to non-empty version
    bool stale = false;
    std::vector<std::string> redetect_ids;         // in the provider order
};
// Decides freshness as of local time `now`.
CachePlan plan_cached_detection(const std::vector<CliToolRow>& rows, const std::vector<std::string>& provider_ids,
                                std::time_t now);

}  // namespace tarnlex::providers
