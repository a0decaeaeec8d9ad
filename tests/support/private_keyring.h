#pragma once
// A private session bus with GNOME Keyring on it, unlocked with a test password, so tests use
// the real Secret Service without touching the user's keyring.
#include <string>

#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace tarnlex::testing {

class PrivateKeyring {
public:
    PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;
    // Why the keyring could not be started; empty when it runs.
    const std::string& skip() const { return skip_; }
    // The bus address to put in DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return bus_.address(); }

private:
    TempDir tmp_;
    PrivateBus bus_;
    std::string skip_;
};

}  // namespace tarnlex::testing
