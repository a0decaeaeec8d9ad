/*
 * Turns the text of a host into address bytes and sorts those bytes, or failing that the name,
 * into public, loopback, unspecified or private. Host text goes through parse_address, which picks
 * the IPv6 or IPv4 reader, so different spellings of one address end in the same bytes and the
 * same scope. host_scope looks at text alone, while resolve_host asks the system resolver and
 * returns canonical text that address_scope can read. Nothing is kept between calls.
 */
#include "http/host_scope.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/text.h"

namespace tarnlex::http {
namespace {

// The bytes stand in network order, the first written part first, as inet_pton and the resolver's
// structures give them.
struct Address {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};  // IPv4 in the first four
};

// One part of an IPv4 address as inet_aton reads it: 0x hexadecimal, a leading 0 octal, else decimal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    unsigned base = 10;
    // A lone "0" stays decimal, while "010" is octal and gives 8. "0x" with nothing after it runs
    // no digit and gives 0.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() > 1 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        // A character that is no digit maps to the base itself, so the next test refuses it
        // together with digits too large for the base, such as 8 in octal. Only lower-case
        // hexadecimal letters count, since parse_address has lowered the text.
        unsigned digit = c >= '0' && c <= '9' ? unsigned(c - '0') : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10) : base;
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
        // Checked after each digit, so the value stays under 2^32 and the next multiplication
        // cannot overflow 64 bits, however long the part is.
        if (value > 0xffffffffULL) return std::nullopt;
    }
    return value;
}

// a, a.b, a.b.c or a.b.c.d, the last part filling the bytes left, with one trailing dot allowed.
std::optional<Address> parse_ipv4(std::string_view text) {
    if (text.ends_with('.')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    std::vector<std::uint64_t> parts;
    for (std::size_t start = 0;;) {
        const auto dot = text.find('.', start);
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        auto n = part.empty() ? std::nullopt : ipv4_number(part);
        // An empty part, as in "1..2", and a fifth part both end the parse.
        if (!n || parts.size() == 4) return std::nullopt;
        parts.push_back(*n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] > 255) return std::nullopt;
        value |= parts[i] << (8 * (3 - i));
    }
    const std::uint64_t last_limit = 1ULL << (8 * (5 - parts.size()));
    if (parts.back() >= last_limit) return std::nullopt;
    value |= parts.back();
    Address a;
    for (int i = 0; i < 4; ++i) a.bytes[i] = static_cast<unsigned char>(value >> (8 * (3 - i)));
    return a;
}

std::optional<Address> parse_ipv6(std::string_view text) {
    // inet_pton takes no zone id, so "fe80::1%eth0" is cut to "fe80::1" first.
    if (auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
    Address a{true, {}};
    if (::inet_pton(AF_INET6, std::string(text).c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
}

std::optional<Address> parse_address(std::string_view host) {
    const std::string text = core::ascii_lower(core::trim(host));
    std::string_view t = text;
    if (t.starts_with('[')) return t.ends_with(']') ? parse_ipv6(t.substr(1, t.size() - 2)) : std::nullopt;
    if (t.find(':') != std::string_view::npos) return parse_ipv6(t);
    return parse_ipv4(t);
}

HostScope ipv4_scope(const unsigned char* b) {
    if (b[0] == 127) return HostScope::Loopback;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return HostScope::Unspecified;
    const bool inside = b[0] == 0 || b[0] == 10 || (b[0] == 100 && (b[1] & 0xc0) == 64) || (b[0] == 169 && b[1] == 254) ||
                        (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
                        (b[0] == 192 && b[1] == 0 && b[2] == 0) || (b[0] == 198 && (b[1] & 0xfe) == 18) || b[0] >= 224;
    return inside ? HostScope::Private : HostScope::Public;
}

HostScope ipv6_scope(const std::array<unsigned char, 16>& a) {
    auto zeros = [&](int from, int to) { return std::all_of(a.begin() + from, a.begin() + to, [](unsigned char c) { return c == 0; }); };
    if (zeros(0, 15) && a[15] == 0) return HostScope::Unspecified;
    if (zeros(0, 15) && a[15] == 1) return HostScope::Loopback;
    if (zeros(0, 10) && a[10] == 0xff && a[11] == 0xff) return ipv4_scope(&a[12]);  // ::ffff:a.b.c.d
    // ::a.b.c.d, deprecated and routed nowhere public.
    if (zeros(0, 12)) return ipv4_scope(&a[12]) == HostScope::Public ? HostScope::Private : ipv4_scope(&a[12]);
    // NAT64 (64:ff9b::/96) reaches the address it carries; its local-use range (64:ff9b:1::/48) stays inside.
    if (a[0] == 0 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b) {
        if (zeros(4, 12)) return ipv4_scope(&a[12]);
        if (a[4] == 0 && a[5] == 1) return HostScope::Private;
    }
    // The carried address sits in bytes 2 to 5: 2002:7f00:1:: holds 127.0.0.1. Any inner scope but
    // Public becomes Private, so this form is never reported as Loopback.
    if (a[0] == 0x20 && a[1] == 0x02) return ipv4_scope(&a[2]) == HostScope::Public ? HostScope::Public : HostScope::Private;  // 6to4
    if (a[0] == 0x01 && zeros(1, 8)) return HostScope::Private;                     // 100::/64, discard-only
    if ((a[0] & 0xfe) == 0xfc || a[0] == 0xff) return HostScope::Private;           // unique local, multicast
    // Testing the top bit alone takes fe80 to feff, which joins both ranges.
    if (a[0] == 0xfe && (a[1] & 0x80) == 0x80) return HostScope::Private;           // link- and site-local
    return HostScope::Public;
}

HostScope scope_of(const Address& a) { return a.v6 ? ipv6_scope(a.bytes) : ipv4_scope(a.bytes.data()); }

std::string text_of(const Address& a) {
    char text[INET6_ADDRSTRLEN] = {0};
    ::inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), text, sizeof text);
    return text;
}

}  // namespace

std::optional<std::string> host_address(std::string_view host) {
    auto a = parse_address(host);
    if (!a) return std::nullopt;
    return text_of(*a);
}

HostScope address_scope(std::string_view numeric_address) {
    auto a = parse_address(numeric_address);
    return a ? scope_of(*a) : HostScope::Private;
}

HostScope host_scope(std::string_view host) {
    // Addresses come first, so a numeric spelling never reaches the name rules. A name is not
    // looked up, so Public for a name says nothing about the addresses it resolves to.
    if (auto a = parse_address(host)) return scope_of(*a);
    std::string name = core::ascii_lower(core::trim(host));
    if (name.ends_with('.')) name.pop_back();
    if (name == "localhost" || name.ends_with(".localhost")) return HostScope::Loopback;
    if (name.ends_with(".local") || name.ends_with(".internal") || name.ends_with(".home.arpa")) return HostScope::Private;
    return HostScope::Public;
}

std::vector<std::string> resolve_host(const std::string& host) {
    if (auto literal = host_address(host)) return {*literal};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list an address once for each type it supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
    std::vector<std::string> out;
    for (auto* ai = found; ai; ai = ai->ai_next) {
        Address a;
        if (ai->ai_family == AF_INET) {
            const auto& in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
            std::memcpy(a.bytes.data(), &in, 4);
        } else if (ai->ai_family == AF_INET6) {
            a.v6 = true;
            std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        // Duplicates are dropped by their canonical text, and the resolver's order is kept.
        if (auto text = text_of(a); std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    }
    return out;
}

}  // namespace tarnlex::http
