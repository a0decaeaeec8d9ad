#pragma once
// Shared set-up of the tests that talk to a real sshd.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "core/child_process.h"

#include "ssh/pool.h"
#include "support/sshd_fixture.h"

namespace tarnlex::ssh::test {

inline ConnectRequest request_for(const testing::SshdFixture& sshd, std::string host_id,
                                  std::optional<std::filesystem::path> key = std::nullopt,
                                  std::optional<std::string> passphrase = std::nullopt) {
    ConnectRequest r;
    r.host_id = std::move(host_id);
    r.hostname = "127.0.0.1";
    r.port = sshd.port();
    r.username = sshd.user();
    r.auth = KeyAuth{(key ? *key : sshd.client_key()).string(), std::move(passphrase)};
    r.accepted_fingerprint = sshd.host_fingerprint();  // as a user who checked it would
    return r;
}

#define SKIP_WITHOUT_SSHD(fixture)                                          \
    if (!(fixture).skip_reason().empty()) GTEST_SKIP() << (fixture).skip_reason()

// One server and one connected pool for a whole suite of read-only cases.
class ConnectedSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start({}); }
    // Starts the server with these options and connects the pool to it.
    static void start(testing::SshdFixture::Options options) {
        sshd_ = new testing::SshdFixture(std::move(options));
        pool_ = new SshConnectionPool();
        if (sshd_->skip_reason().empty()) {
            auto v = pool_->connect_with_cancel(request_for(*sshd_, kHost));
            if (!v) connect_error_ = v.error();
        }
    }
    static void TearDownTestSuite() {
        delete pool_;
        delete sshd_;
    }
    void SetUp() override {
        SKIP_WITHOUT_SSHD(*sshd_);
        ASSERT_TRUE(connect_error_.empty()) << connect_error_;
    }
    static inline const std::string kHost = "suite-host";
    static inline testing::SshdFixture* sshd_ = nullptr;
    static inline SshConnectionPool* pool_ = nullptr;
    static inline std::string connect_error_;
};

// A connected suite whose remote sessions find programs in a shim folder first.
class ShimmedSuite : public ConnectedSuite {
protected:
    static void SetUpTestSuite() {
        shims_ = new testing::TempDir();
        start({{}, {"PATH=" + shims_->path().string() + ":/usr/bin:/bin"}});
    }
    static void TearDownTestSuite() {
        ConnectedSuite::TearDownTestSuite();
        delete shims_;
    }
    // An executable script in the shim folder.
    static void shim(const std::string& name, const std::string& script) {
        testing::write_file(shims_->path() / name, script);
        std::filesystem::permissions(shims_->path() / name, std::filesystem::perms::owner_all);
    }
    static inline testing::TempDir* shims_ = nullptr;
};

// The busybox applets a minimal host offers the session scripts, linked into `folder` (a PATH of
// busybox's tools only); false when busybox is not installed.
inline bool link_busybox_tools(const std::filesystem::path& folder) {
    const char* path = std::getenv("PATH");
    auto busybox = core::find_in_path("busybox", path ? path : "/usr/bin:/bin");
    if (!busybox) return false;
    for (const char* applet : {"find", "ls", "stat", "grep", "head", "tail", "sort", "cut", "xargs", "cat", "basename", "awk", "sed",
                               "tr", "wc", "dirname", "env"})
        std::filesystem::create_symlink(*busybox, folder / applet);
    return true;
}

// A shimmed suite whose every remote command runs under the shell and with the PATH set by
// host_shell(): dash or busybox sh on busybox's tools, as on a minimal host. sshd runs each
// command through a forced wrapper that reads the choice from a file beside it.
class HostShellSuite : public ShimmedSuite {
protected:
    static void SetUpTestSuite() {
        shims_ = new testing::TempDir();
        wrapper_ = new testing::TempDir();
        const auto choice = wrapper_->path() / "host-shell";
        testing::write_file(choice, "HOST_SHELL=/bin/sh\nHOST_PATH=/usr/bin:/bin\n");
        testing::write_file(wrapper_->path() / "run",
                            "#!/bin/sh\n. '" + choice.string() + "'\ncase \"$SSH_ORIGINAL_COMMAND\" in\n"
                            "  internal-sftp|*sftp-server) exec /usr/lib/openssh/sftp-server ;;\nesac\n"
                            "PATH=$HOST_PATH exec $HOST_SHELL -c \"$SSH_ORIGINAL_COMMAND\"\n");
        std::filesystem::permissions(wrapper_->path() / "run", std::filesystem::perms::owner_all);
        start({{"ForceCommand " + (wrapper_->path() / "run").string()}, {"PATH=" + shims_->path().string() + ":/usr/bin:/bin"}});
    }
    static void TearDownTestSuite() {
        ShimmedSuite::TearDownTestSuite();
        delete wrapper_;
    }
    // The shell's command words ("/usr/bin/dash", "/usr/bin/busybox sh") and the PATH of the
    // commands that follow.
    static void host_shell(const std::string& shell, const std::string& path) {
        testing::write_file(wrapper_->path() / "host-shell", "HOST_SHELL='" + shell + "'\nHOST_PATH='" + path + "'\n");
    }
    static inline testing::TempDir* wrapper_ = nullptr;
};

}  // namespace tarnlex::ssh::test
