#include "browser/emulation.h"

#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "browser/cdp_conversation.h"
#include "browser/page.h"
#include "core/log.h"
#include "core/say.h"

namespace tarnlex::browser {
namespace {

constexpr std::string_view kKeeperLog = "tarnlex_lib::browser::emulation";
constexpr auto kConnectLimit = std::chrono::seconds(5);
// How long an ended keeper waits for DevTools to drop its session before cutting it off.
constexpr auto kLetGoLimit = std::chrono::seconds(5);

nlohmann::json metrics_params(const EmulationMetrics& m) {
    return {{"width", m.width}, {"height", m.height}, {"deviceScaleFactor", m.dpr}, {"mobile", m.mobile}, {"scale", m.scale}};
}

struct Keeper {
    std::string label;
    std::string user_agent;
    std::mutex mu;
    std::shared_ptr<CdpConversation> conv;  // set once connected
    bool stopped = false;
    int overrides_sent = 0;
    EmulationMetrics last;
    std::promise<Fallible<void>> first_batch;
    // Ready once this keeper's connection is over on both ends, or was never made.
    std::promise<void> gone;
    // The gone of the label's keeper before this one (none for the first).
    std::shared_future<void> previous;
};

std::mutex g_keepers_mu;
std::map<std::string, std::shared_ptr<Keeper>, std::less<>> g_keepers;
// Per label, the gone of the last keeper started. When DevTools drops a connection that set
// device overrides, the page loses them all, a newer connection's too: so a keeper sends nothing
// before the one it follows is gone.
std::map<std::string, std::shared_future<void>, std::less<>> g_last_gone;

void keep_emulation(const std::shared_ptr<Keeper>& k) {
    auto fail = [&](std::string_view what, const std::string& error) {
        core::log::warn(kKeeperLog, "[preview] 设备模拟{}: {}", what, error);
        k->first_batch.set_value(std::unexpected(error));
    };
    // Bounded: every wait of the keeper before is.
    if (k->previous.valid()) k->previous.wait();
    auto address = cdp_connect(k->label);
    if (!address) return fail("找 CDP target 失败", address.error());
    auto opened = CdpConversation::open(*address, Clock::now() + kConnectLimit);
    if (!opened) return fail("连 CDP 失败", opened.error());
    std::shared_ptr<CdpConversation> conv = std::move(*opened);
    std::vector<std::pair<std::string, nlohmann::json>> batch;
    EmulationMetrics metrics;
    bool replaced = false;
    {
        std::lock_guard lock(k->mu);
        replaced = k->stopped;
        if (!replaced) {
            k->conv = conv;
            metrics = k->last;
            batch.emplace_back("Emulation.setDeviceMetricsOverride", metrics_params(metrics));
            if (metrics.mobile) batch.emplace_back("Emulation.setTouchEmulationEnabled", nlohmann::json{{"enabled", true}, {"maxTouchPoints", 5}});
            if (!k->user_agent.empty()) batch.emplace_back("Emulation.setUserAgentOverride", nlohmann::json{{"userAgent", k->user_agent}});
            k->overrides_sent = 1;
        }
    }
    // Stopped while connecting: this session too is dropped before the next keeper sends.
    if (replaced) {
        k->first_batch.set_value(std::unexpected(core::say("browser.emulation_replaced", "设备模拟已被替换")));
        conv->finish(Clock::now() + kLetGoLimit);
        conv->run(nullptr);
        return;
    }
    // Errors in the first batch are not fatal: the session's end is what matters.
    for (const auto& [method, params] : batch) (void)conv->send(method, params);
    core::log::info(kKeeperLog, "[preview] 设备模拟已开启 {} {}x{} scale={:.3f}", k->label, metrics.width, metrics.height, metrics.scale);
    k->first_batch.set_value({});
    conv->run(nullptr);
    core::log::info(kKeeperLog, "[preview] 设备模拟已关闭 {}", k->label);
    std::lock_guard lock(g_keepers_mu);
    if (auto it = g_keepers.find(k->label); it != g_keepers.end() && it->second == k) g_keepers.erase(it);
}

void run_keeper(const std::shared_ptr<Keeper>& k) {
    keep_emulation(k);
    k->gone.set_value();
}

std::shared_ptr<Keeper> find_keeper(std::string_view label) {
    std::lock_guard lock(g_keepers_mu);
    auto it = g_keepers.find(label);
    return it == g_keepers.end() ? nullptr : it->second;
}

void end_keeper(const std::shared_ptr<Keeper>& k) {
    std::lock_guard lock(k->mu);
    k->stopped = true;
    if (k->conv) k->conv->finish(Clock::now() + kLetGoLimit);
}

}  // namespace

KeeperStart start_emulation_keeper(const std::optional<HostSize>& host, const std::string& label, const DeviceMode& mode) {
    stop_emulation_keeper(label);
    auto k = std::make_shared<Keeper>();
    k->label = label;
    k->user_agent = mode.user_agent;
    KeeperStart start{emulation_metrics(host, mode), k->first_batch.get_future().share()};
    k->last = start.metrics;
    std::shared_ptr<Keeper> replaced;
    {
        std::lock_guard lock(g_keepers_mu);
        auto& slot = g_keepers[label];
        replaced = std::exchange(slot, k);
        std::erase_if(g_last_gone, [](const auto& e) { return e.second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        k->previous = std::exchange(g_last_gone[label], k->gone.get_future().share());
    }
    if (replaced) end_keeper(replaced);
    std::thread(run_keeper, k).detach();
    return start;
}

void stop_emulation_keeper(std::string_view label) {
    std::shared_ptr<Keeper> k;
    {
        std::lock_guard lock(g_keepers_mu);
        auto it = g_keepers.find(label);
        if (it == g_keepers.end()) return;
        k = std::move(it->second);
        g_keepers.erase(it);
    }
    end_keeper(k);
}

bool emulation_keeper_running(std::string_view label) { return find_keeper(label) != nullptr; }

void update_emulation(std::string_view label, const EmulationMetrics& metrics) {
    auto k = find_keeper(label);
    if (!k) return;
    std::lock_guard lock(k->mu);
    // A re-fit at the same values costs no traffic; before the connection is up the first
    // batch takes the latest values.
    if (k->stopped || k->last == metrics) return;
    k->last = metrics;
    if (!k->conv) return;
    ++k->overrides_sent;
    k->conv->post("Emulation.setDeviceMetricsOverride", metrics_params(metrics), nullptr);
}

std::optional<int> emulation_overrides_sent(std::string_view label) {
    auto k = find_keeper(label);
    if (!k) return std::nullopt;
    std::lock_guard lock(k->mu);
    return k->overrides_sent;
}

}  // namespace tarnlex::browser
