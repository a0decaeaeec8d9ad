// The test sshd for scripts (the window tests): prints one JSON line with the port, user, home,
// client key and host key fingerprint (or {"skip": reason}), then reads commands: "rekey"
// restarts the server with a new host key and prints its fingerprint; "drop" cuts every open
// connection (as a network that went away) and says so; end of input stops it.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/sshd_fixture.h"

int main() {
    tarnlex::testing::SshdFixture sshd;
    if (!sshd.skip_reason().empty()) {
        std::cout << nlohmann::json{{"skip", sshd.skip_reason()}}.dump() << std::endl;
        return 0;
    }
    std::cout << nlohmann::json{{"port", sshd.port()},
                                {"user", sshd.user()},
                                {"home", sshd.home().string()},
                                {"clientKey", sshd.client_key().string()},
                                {"fingerprint", sshd.host_fingerprint()}}
                     .dump()
              << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "drop") {
            sshd.kill_sessions();
            std::cout << nlohmann::json{{"dropped", true}}.dump() << std::endl;
            continue;
        }
        if (line != "rekey") continue;
        sshd.stop();
        sshd.regenerate_host_key();
        sshd.start();
        std::cout << nlohmann::json{{"fingerprint", sshd.host_fingerprint()}}.dump() << std::endl;
    }
    return 0;
}
