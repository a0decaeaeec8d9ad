#pragma once
// One sshd on loopback and one connected pool for the workspace tests, and a private local home
// per test: the same files can be laid out on both sides and read through both branches.
#include <gtest/gtest.h>

#include <memory>

#include "ssh/ssh_test_support.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::workspace::test {

inline const std::string kRemote = "remote:" + std::string("suite-host");

class WorkspaceSuite : public ssh::test::ConnectedSuite {
protected:
    void SetUp() override {
        ConnectedSuite::SetUp();
        home_ = std::make_unique<tarnlex::testing::TempDir>();
        env_home_ = std::make_unique<tarnlex::testing::ScopedEnv>("HOME", local_home().c_str());
    }
    void TearDown() override {
        env_home_.reset();
        home_.reset();
        std::filesystem::remove_all(remote_home() / ".claude.json");
        for (const char* dir : {".claude", ".gemini", "cfg", "odd", ".agents"}) std::filesystem::remove_all(remote_home() / dir);
    }
    std::filesystem::path local_home() const { return home_->path(); }
    std::filesystem::path remote_home() const { return sshd_->home(); }
    ssh::SshConnectionPool& pool() { return *pool_; }

private:
    std::unique_ptr<tarnlex::testing::TempDir> home_;
    std::unique_ptr<tarnlex::testing::ScopedEnv> env_home_;
    tarnlex::testing::ScopedToolHome no_claude_dir_{"CLAUDE_CONFIG_DIR", std::nullopt};
    tarnlex::testing::ScopedToolHome no_gemini_home_{"GEMINI_HOME", std::nullopt};
};

}  // namespace tarnlex::workspace::test
