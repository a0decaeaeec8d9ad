/*
 * Starts a keyring daemon on a private bus, with its data, runtime and home folders all inside one
 * temporary folder. The folder is built before the bus that uses it and removed after it.
 */
#include "support/private_keyring.h"

#include "core/child_process.h"

namespace tarnlex::testing {

PrivateKeyring::PrivateKeyring() : bus_(tmp_.path()) {
    // Without a bus the keyring is not tried, and the bus's reason becomes this object's own.
    if (!bus_.skip().empty()) {
        skip_ = bus_.skip();
        return;
    }
    if (!core::find_in_path("gnome-keyring-daemon", getenv("PATH"))) {
        skip_ = "gnome-keyring-daemon is not installed";
        return;
    }
    auto keyring = core::hidden_command("gnome-keyring-daemon");
    keyring.args = {"--unlock", "--components=secrets"};
    keyring.stdin_data = "test-password";
    keyring.set_env("DBUS_SESSION_BUS_ADDRESS", bus_.address())
        .set_env("XDG_DATA_HOME", (tmp_ / "data").string())
        .set_env("XDG_RUNTIME_DIR", (tmp_ / "run").string())
        .set_env("HOME", tmp_.path().string());
    auto started = core::run_hidden(keyring, std::chrono::seconds(10));
    if (!started || started->exit_code != 0) skip_ = "gnome-keyring-daemon did not start";
}

}  // namespace tarnlex::testing
