#pragma once
// A real sshd on loopback with a connected pool: the remote user's HOME is a folder of the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api_config/fixture.h"
#include "ssh/pool.h"
#include "ssh/ssh_test_support.h"
#include "support/sshd_fixture.h"

namespace tarnlex::accounts::testing {

struct RemoteHost {
    tarnlex::testing::SshdFixture sshd;
    ssh::SshConnectionPool pool;
    api_config::testing::ProfileDb store;
    api_config::testing::ClaudeHome local;  // this machine's files must stay untouched
    const std::string host = "h";
    const std::string ws = "remote:h";
    std::string connect_error;

    RemoteHost() {
        if (!sshd.skip_reason().empty()) return;
        if (auto c = pool.connect_with_cancel(ssh::test::request_for(sshd, host)); !c) connect_error = c.error();
    }
    std::filesystem::path home() const { return sshd.home(); }
    std::filesystem::path claude(const std::string& name) const { return sshd.home() / ".claude" / name; }
    // Names in the host's .claude folder starting with prefix.
    std::vector<std::string> names_starting(const std::string& prefix) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(sshd.home() / ".claude", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path().filename().string());
        return out;
    }
};

#define SKIP_WITHOUT_HOST(h)                     \
    SKIP_WITHOUT_SSHD((h).sshd);                 \
    ASSERT_EQ((h).connect_error, std::string{})

}  // namespace tarnlex::accounts::testing
