#pragma once
// The remote-access page's self-check of the gateway's exposure (seven graded items) and the
// machine's own addresses, classified and ranked for the address the phone should use. Both only
// read: the gateway's state, the paired devices, the audit log and local TCP ports.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::phone {

class RemoteServerState;

struct SecurityCheckItem {
    std::string id, title, level, summary;
    std::optional<std::string> detail;
};

struct SecurityAuditTally {
    std::uint32_t pass = 0, warn = 0, fail = 0;
};

struct SecurityAuditReport {
    std::string generated_at;
    std::string overall;
    std::vector<SecurityCheckItem> items;
    SecurityAuditTally summary;
};
nlohmann::ordered_json to_json(const SecurityAuditReport& report);

// The common local services probed next to the gateway, in probing order.
struct ProbedPort {
    std::uint16_t port;
    std::string_view label;
};
extern const std::vector<ProbedPort> kProbedPorts;

// Whether something accepts TCP connections on 127.0.0.1:port within the probe's time-out.
using PortProbe = std::function<bool(std::uint16_t)>;
bool probe_loopback_port(std::uint16_t port);

struct AuditEnvironment {
    std::time_t now = std::time(nullptr);
    PortProbe probe = probe_loopback_port;
};

// `db` may be absent: the device count is then 0 and the audit-log checks read as failed queries.
SecurityAuditReport run_security_audit(RemoteServerState& state, database::Database* db, std::string_view public_url,
                                       const AuditEnvironment& env = {});

// The item "bind" for a listen host, in any spelling (http::host_scope): loopback passes, every
// interface ("0.0.0.0" and "::", which the gateway binds dual-stack) warns, any other address is
// information.
SecurityCheckItem bind_item(const std::optional<std::string>& running_host);

// "%Y-%m-%d %H:%M:%S" read as this machine's local time; none when it does not parse, or names a
// local time that is ambiguous (a clock turned back) or does not exist (a clock turned forward).
std::optional<std::time_t> parse_local_timestamp(std::string_view text);

struct LocalAddressEntry {
    std::string interface, ip, family, scope, label;
};
nlohmann::ordered_json to_json(const LocalAddressEntry& entry);

// Drops loopback and link-local addresses, classifies the rest and sorts them stably, safest first.
std::vector<LocalAddressEntry> classify_addresses(const std::vector<std::pair<std::string, std::string>>& interface_ips);
// The machine's unicast addresses (getifaddrs), in enumeration order, classified.
Fallible<std::vector<LocalAddressEntry>> list_local_addresses();

}  // namespace tarnlex::phone
