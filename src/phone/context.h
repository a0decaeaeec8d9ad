#pragma once
// What every phone route shares for one run of the gateway: the services it reaches (database,
// pairing challenges, clock, randomness, the QR key), the legacy token and the failure tracker.
// A new start makes a new context, so the failure counts start empty.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "phone/active_tokens.h"
#include "phone/failure_tracker.h"
#include "phone/limits.h"
#include "phone/stream.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::providers::registry {
class ProviderRegistry;
}

namespace tarnlex::pty {
class PtyBackend;
}
namespace tarnlex::ssh {
class SshConnectionPool;
}
namespace tarnlex::ssh::remote_pty {
class RemotePtyManager;
}

namespace tarnlex::phone {

class PairCoordinator;
struct PromptClock;

using RandomBytes = std::function<Fallible<std::vector<std::uint8_t>>(std::size_t)>;
using QrKey = std::array<std::uint8_t, 32>;

struct GatewayServices {
    std::shared_ptr<database::Database> db;
    std::shared_ptr<PairCoordinator> pairing;
    // The terminals a phone reaches: the local back end, the remote terminals and their hosts'
    // connections; any of them may be absent (tests, a set-up without it).
    std::shared_ptr<pty::PtyBackend> terminals;
    std::shared_ptr<ssh::remote_pty::RemotePtyManager> remote_terminals;
    std::shared_ptr<ssh::SshConnectionPool> pool;
    // The running instance's data folder (phone uploads go below it).
    std::filesystem::path data_dir;
    // The agent tools the desktop knows.
    std::shared_ptr<providers::registry::ProviderRegistry> providers;
    SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
    // The prompt's waits: real time unless a test steps its own.
    std::shared_ptr<const PromptClock> prompt_clock;
    // The chat bridge's waits for the page (tests shorten them).
    std::chrono::milliseconds bridge_prompt_wait = limits::kBridgePromptWait;
    std::chrono::milliseconds bridge_interrupt_wait = limits::kBridgeInterruptWait;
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
    ActiveTokens active_tokens;  // what authentication matches device tokens against
    StreamRegistry streams;  // the terminal streams open in this run

    Fallible<std::vector<std::uint8_t>> random(std::size_t n) const {
        return services.random ? services.random(n) : system_random(n);
    }
};

}  // namespace tarnlex::phone
