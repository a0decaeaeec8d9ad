#pragma once
// Every figure of the phone gateway: lock-out, bodies, pairing, names, audit listing.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::phone::limits {

// Failures from one address within this window (the first failure opens it) add up.
inline constexpr std::chrono::seconds kFailureWindow{60};
// The failure that reaches this count locks the address.
inline constexpr std::uint32_t kFailureThreshold = 10;
// How long a locked address is refused.
inline constexpr std::chrono::seconds kLockout{300};

// A JSON body (every body of the route table) is read up to this size.
inline constexpr std::size_t kJsonBodyBytes = 2 * 1024 * 1024;

// A pairing challenge is valid for this long after it was opened.
inline constexpr std::chrono::seconds kPairTtl{60};
// A device name is 1 to this many bytes of UTF-8 after trimming.
inline constexpr std::size_t kDeviceNameBytes = 64;
// Random bytes of a device token (written as twice as many hex digits) and of a QR ticket.
inline constexpr std::size_t kTokenBytes = 32;
inline constexpr std::size_t kTicketBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
// The PIN is this many decimal digits.
inline constexpr std::uint32_t kPinModulus = 1'000'000;

// The audit listing's default and largest row counts.
inline constexpr std::int64_t kAuditDefaultRows = 100;
inline constexpr std::int64_t kAuditMaxRows = 1000;

// The listener's queue: the dual-stack IPv6 one takes many phones' bursts, IPv4 the usual size.
inline constexpr int kBacklogV6 = 1024;
inline constexpr int kBacklogV4 = 128;

}  // namespace tarnlex::phone::limits
