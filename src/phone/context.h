#pragma once
// What every phone route shares for one run of the gateway: the services it reaches (database,
// pairing challenges, clock, randomness, the QR key), the legacy token and the failure tracker.
// A new start makes a new context, so the failure counts start empty.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "phone/failure_tracker.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::phone {

class PairCoordinator;

using RandomBytes = std::function<Fallible<std::vector<std::uint8_t>>(std::size_t)>;
using QrKey = std::array<std::uint8_t, 32>;

struct GatewayServices {
    std::shared_ptr<database::Database> db;
    std::shared_ptr<PairCoordinator> pairing;
    SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
    // The operating system's generator unless a test draws its own.
    RandomBytes random;
};

// The system's random generator.
Fallible<std::vector<std::uint8_t>> system_random(std::size_t n);
// The build's pairing key: none when the build was given none (or not 64 hex digits).
std::optional<QrKey> built_in_qr_key();
// A key from 64 hexadecimal digits; none for any other text.
std::optional<QrKey> parse_qr_key(std::string_view hex);

struct RemoteContext {
    RemoteContext(GatewayServices s, std::optional<std::string> legacy_token)
        : services(std::move(s)), token(std::move(legacy_token)), failures(services.clock) {}
    GatewayServices services;
    std::optional<std::string> token;  // the legacy static token, never blank
    FailureTracker failures;

    Fallible<std::vector<std::uint8_t>> random(std::size_t n) const {
        return services.random ? services.random(n) : system_random(n);
    }
};

}  // namespace tarnlex::phone
