#pragma once
// A real tinyproxy on 127.0.0.1 for tests of the outbound proxy: Basic credentials required when
// given, every target reachable. skip_reason() says why it could not run (not installed).
#include <filesystem>
#include <string>
#include <sys/types.h>

#include "support/temp_dir.h"

namespace tarnlex::testing {

class Tinyproxy {
public:
    // Empty user: no credentials asked.
    Tinyproxy(std::string user = "", std::string password = "");
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    const std::string& skip_reason() const { return skip_reason_; }
    unsigned short port() const { return port_; }

private:
    TempDir dir_;
    std::string skip_reason_;
    unsigned short port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace tarnlex::testing
