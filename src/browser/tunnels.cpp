/*
 * Gives tabs a way out through SSH hosts by keeping two maps in step, host to slot and label to
 * record. Setup obtains the host's SOCKS port first, then reuses or picks a slot and stores the
 * record under a second mutex. Release goes the other way: the record is removed, and the slot and
 * its route end once no other record names the host. A pool has to be set before setup can
 * succeed.
 */
#include "browser/tunnels.h"

#include <fmt/format.h>
#include <map>
#include <mutex>

#include "browser/limits.h"
#include "browser/routes.h"
#include "core/log.h"
#include "core/say.h"
#include "ssh/socks.h"

namespace tarnlex::browser {
namespace {

constexpr std::string_view kTunnelLog = "tarnlex_lib::commands::browser";

std::mutex g_listener_mu;  // held across a listener's start, so one host gets one listener
// Guards both maps below. It is never held together with g_listener_mu, so a slow listener start
// does not block find_tunnel_entry.
std::mutex g_tunnel_mu;
ssh::SshConnectionPool* g_pool = nullptr;
std::map<std::string, std::uint8_t> g_slots;       // host → slot
std::map<std::string, TunnelEntry> g_tunnels;      // label → record

}  // namespace

void set_tunnel_pool(ssh::SshConnectionPool* pool) {
    std::lock_guard lock(g_listener_mu);
    g_pool = pool;
}

std::optional<TunnelEntry> find_tunnel_entry(const std::string& label) {
    std::lock_guard lock(g_tunnel_mu);
    auto it = g_tunnels.find(label);
    if (it == g_tunnels.end()) return std::nullopt;
    return it->second;
}

Fallible<TunnelEntry> set_up_tunnel(const std::string& label, const std::string& host) {
    std::uint16_t port = 0;
    {
        std::lock_guard lock(g_listener_mu);
        if (!g_pool) return std::unexpected(core::say("browser.no_ssh_pool", "绑定本地 SOCKS 端口失败: SSH 连接池不可用"));
        auto listener = TRY(ssh::socks::ensure_listener(*g_pool, host));  // the listener's own texts
        port = listener;
    }
    TunnelEntry entry{host, port, 0};
    {
        std::lock_guard lock(g_tunnel_mu);
        if (auto it = g_slots.find(host); it != g_slots.end()) {
            entry.slot = it->second;
        } else {
            std::optional<std::uint8_t> free;
            // Takes the lowest number no host holds: with 0 and 2 taken, free becomes 1. When all
            // are taken the setup is refused before a record is written.
            for (std::uint8_t s = 0; s < limits::kTunnelSlots && !free; ++s) {
                bool used = false;
                for (const auto& [h, taken] : g_slots) used = used || taken == s;
                if (!used) free = s;
            }
            if (!free) return std::unexpected(core::say("browser.tunnels_full", "同时最多 4 台远程主机开隧道标签页，已用满。关掉其它主机的隧道标签页再试。"));
            entry.slot = *free;
            g_slots[host] = *free;
        }
        g_tunnels[label] = entry;
    }
    core::log::info(kTunnelLog, "[browser] {} 走隧道出网：远程主机 {}（本地 SOCKS 127.0.0.1:{}，环境槽位 {}）", label, host, port, entry.slot);
    return entry;
}

void release_tunnel(const std::string& label) {
    std::optional<TunnelEntry> freed;
    {
        std::lock_guard lock(g_tunnel_mu);
        auto it = g_tunnels.find(label);
        if (it == g_tunnels.end()) return;
        auto entry = it->second;
        g_tunnels.erase(it);
        bool host_still_used = false;
        // The tab's own record is already erased here, so a match means another tab still uses the
        // host.
        for (const auto& [l, t] : g_tunnels) host_still_used = host_still_used || t.host == entry.host;
        if (!host_still_used) {
            g_slots.erase(entry.host);
            freed = entry;
        }
    }
    // The copy in freed lets the log line and the route stop run without g_tunnel_mu.
    if (!freed) return;
    core::log::info(kTunnelLog, "[browser] 远程主机 {} 的最后一个隧道标签页已关闭，释放环境槽位 {}", freed->host, freed->slot);
    // The slot's browser carries this host's SOCKS port in its arguments: the next host on the
    // slot needs a browser of its own.
    Routes::instance().stop(Route{RouteKind::Tunnel, freed->slot});
}

}  // namespace tarnlex::browser
