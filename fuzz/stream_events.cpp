// Lines agent CLIs print while they run: the stream-json events of a headless run, Grok's MCP
// listing and Codex's rate-limit records.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_utils.h"
#include "mcp_servers/grok/servers.h"
#include "providers/codex/rate_limits.h"
#include "sessions/ai_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tarnlex::sessions::SummaryAccumulator events(tarnlex::sessions::AgentOutput::Events);
    tarnlex::sessions::SummaryAccumulator plain(tarnlex::sessions::AgentOutput::Plain);
    for (std::size_t start = 0; start < text.size();) {
        const auto end = std::min(text.find('\n', start), text.size());
        events.feed(text.substr(start, end - start));
        plain.feed(text.substr(start, end - start));
        start = end + 1;
    }
    (void)tarnlex::mcp_servers::grok::parse_list_json(text);
    if (const auto doc = tarnlex::core::parse_json(text); doc.is_array())
        (void)tarnlex::providers::codex::parse_reset_credits(doc);
    return 0;
}
