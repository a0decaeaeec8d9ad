#pragma once
// The operating system's random source: bytes as they come, and random version-4 UUIDs.
#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"

namespace tarnlex::core {

// Fills `out`; the kernel's source needs no set-up, where a library's generator costs a
// short-lived process a millisecond before its first bytes.
Result<void> os_random_bytes(std::span<std::uint8_t> out);

// Lower-case, hyphenated, 36 characters.
Result<std::string> new_uuid_v4();

}  // namespace tarnlex::core
