#pragma once
// A private D-Bus session bus for one test, so desktop services are tested without touching
// the user's session. Everything that ends up on it is ended with it.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tarnlex::testing {

class PrivateBus {
public:
    // The bus's environment (and so that of services it starts on demand) points at `home`.
    explicit PrivateBus(const std::filesystem::path& home);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    // Why the bus could not be started; empty when it runs.
    const std::string& skip() const { return skip_; }
    // The bus address to put in DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

private:
    std::string skip_, address_;
    pid_t bus_pid_ = -1;
};

}  // namespace tarnlex::testing
