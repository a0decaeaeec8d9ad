#pragma once
// The endpoint's one-shot self-check (`mcp_probe`): the listener, the token gate, both routes
// over the loopback and the endpoint file, who called lately and the files other instances
// left; a drifted endpoint file is written again. Never a token in the report.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_host/endpoint_state.h"

namespace tarnlex::startup {
struct AppState;
}

namespace tarnlex::mcp_host {

struct SelfCheckItem {
    std::string id, label;
    bool ok = false;
    std::string detail;
    std::optional<std::uint64_t> latency_ms;
};

// A caller of the last day, by the source it names.
struct RecentSource {
    std::string source;
    std::string last_ts;
    std::int64_t count_24h = 0;
};

struct OrphanFile {
    std::string path;
    std::uint32_t instance_id = 0;
    std::uint64_t age_secs = 0;
};

enum class Verdict { ok, degraded, down };
constexpr std::array<std::string_view, 3> words_of(const Verdict*) { return {"ok", "degraded", "down"}; }

struct SelfCheckReport {
    Verdict verdict = Verdict::ok;
    std::vector<SelfCheckItem> items;
    std::size_t http_sessions_online = 0;
    std::vector<RecentSource> recent_sources;
    std::vector<OrphanFile> orphan_endpoint_files;
    std::vector<std::string> orphan_endpoint_files_deleted;
    bool endpoint_file_rewritten = false;
    std::uint64_t total_ms = 0;
};
nlohmann::ordered_json to_json(const SelfCheckReport& report);

// Blocks for the loopback requests (5 s each at most).
SelfCheckReport run_self_check(const startup::AppState& state, EndpointSlots& slots);

}  // namespace tarnlex::mcp_host
