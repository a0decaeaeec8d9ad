#include "support/private_keyring.h"

#include <signal.h>

#include <filesystem>
#include <sstream>

#include "core/child_process.h"

namespace tarnlex::testing {

PrivateKeyring::PrivateKeyring() {
    if (!core::find_in_path("dbus-daemon", getenv("PATH")) ||
        !core::find_in_path("gnome-keyring-daemon", getenv("PATH"))) {
        skip_ = "dbus-daemon or gnome-keyring-daemon is not installed";
        return;
    }
    std::filesystem::create_directories(tmp_ / "run");
    std::filesystem::permissions(tmp_ / "run", std::filesystem::perms::owner_all);
    auto bus = core::hidden_command("dbus-daemon");
    bus.args = {"--session", "--fork", "--print-address=1", "--print-pid=1"};
    auto out = core::run_hidden(bus, std::chrono::seconds(10));
    if (!out || out->exit_code != 0) {
        skip_ = "dbus-daemon did not start";
        return;
    }
    std::istringstream lines(out->stdout_data);
    std::string pid;
    std::getline(lines, address_);
    std::getline(lines, pid);
    bus_pid_ = std::stoi(pid);
    auto keyring = core::hidden_command("gnome-keyring-daemon");
    keyring.args = {"--unlock", "--components=secrets"};
    keyring.stdin_data = "test-password";
    keyring.set_env("DBUS_SESSION_BUS_ADDRESS", address_)
        .set_env("XDG_DATA_HOME", (tmp_ / "data").string())
        .set_env("XDG_RUNTIME_DIR", (tmp_ / "run").string())
        .set_env("HOME", tmp_.path().string());
    auto started = core::run_hidden(keyring, std::chrono::seconds(10));
    if (!started || started->exit_code != 0) skip_ = "gnome-keyring-daemon did not start";
}

PrivateKeyring::~PrivateKeyring() {
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);  // the keyring daemon leaves with its bus
}

}  // namespace tarnlex::testing
