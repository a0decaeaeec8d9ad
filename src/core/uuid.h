#pragma once
// Random version-4 UUIDs from the operating system's random source.
#include <string>

#include "core/error.h"

namespace tarnlex::core {

// Lower-case, hyphenated, 36 characters.
Result<std::string> new_uuid_v4();

}  // namespace tarnlex::core
