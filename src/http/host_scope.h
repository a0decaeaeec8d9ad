#pragma once
// Whether a host is this machine, the local network or the public Internet, read the way the
// system's resolver and Chromium read it, so no other spelling of an address gets past a rule:
// IPv4 in every inet_aton form, IPv6 with brackets, a zone id or an IPv4 address inside, one
// trailing dot, any case.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlex::http {

enum class HostScope {
    Public,
    Loopback,     // 127.0.0.0/8, ::1, "localhost" and the names under it
    Unspecified,  // 0.0.0.0 and ::, which a connection takes for this machine
    Private,      // every other address no public request should reach, and local network names
};

// The address a host is written as, in canonical text ("127.0.0.1", "::ffff:127.0.0.1"): IPv4 as
// 2130706433, 0x7f000001, 0177.0.0.1 or 127.1 too, IPv6 with or without brackets, its zone id
// dropped; white space around and one trailing dot are allowed. None for a name.
std::optional<std::string> host_address(std::string_view host);

// The scope of an address in numeric text. Private: RFC 1918, shared (100.64/10), link-local,
// 0/8, 192.0.0/24, benchmarking (198.18/15), multicast and reserved (224/3); fc00::/7, fe80::/10,
// fec0::/10, ff00::/8, 100::/64; and every IPv6 form carrying an IPv4 address (mapped,
// compatible, NAT64, 6to4) by the address it carries. The documentation ranges stay public. Text
// that is no address is Private, so a caller refuses it.
HostScope address_scope(std::string_view numeric_address);

// The scope of a host by its text alone: an address by address_scope; "localhost" and names under
// ".localhost" are Loopback; names under ".local", ".internal" and ".home.arpa" are Private; any
// other name (the empty one too) is Public.
HostScope host_scope(std::string_view host);

// The addresses the system resolver gives for a name (an address gives itself); empty when it
// gives none.
std::vector<std::string> resolve_host(const std::string& host);

}  // namespace tarnlex::http
