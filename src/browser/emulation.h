#pragma once
// The emulation keeper: one DevTools connection per emulated tab, of its own, that carries the
// device overrides. The overrides last exactly as long as the connection, so stopping the
// keeper (or the page going away) restores the native viewport without another request.
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "browser/devices.h"
#include "core/error.h"

namespace tarnlex::browser {

struct KeeperStart {
    EmulationMetrics metrics;
    // Ready once the first batch of overrides was sent, or with the reason it was not.
    std::shared_future<Fallible<void>> first_batch;
};

// Stops the label's keeper, then starts one for the mode at the host's current fit. The new one
// sends its overrides only once DevTools has dropped the connection of the one before.
KeeperStart start_emulation_keeper(const std::optional<HostSize>& host, const std::string& label, const DeviceMode& mode);
void stop_emulation_keeper(std::string_view label);
bool emulation_keeper_running(std::string_view label);
// Fresh metrics after a re-layout: sent only when they differ from the last applied ones.
void update_emulation(std::string_view label, const EmulationMetrics& metrics);
// The metrics overrides the label's keeper has sent (its first one included); none without keeper.
std::optional<int> emulation_overrides_sent(std::string_view label);

}  // namespace tarnlex::browser
