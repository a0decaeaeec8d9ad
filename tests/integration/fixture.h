#pragma once
// A machine of its own for the client integrations: a home folder (HOME points there), the
// executable's folder with a sidecar, the endpoint file, a fresh sessions.db and an SSH pool.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"
#include "integration/client_files.h"
#include "mcp_host/named_tokens.h"
#include "ssh/pool.h"
#include "startup/app_state.h"
#include "support/temp_dir.h"

namespace tarnlex::integration::testing {

class IntegrationFixture {
public:
    explicit IntegrationFixture(ssh::PoolTiming timing = {});
    ~IntegrationFixture();

    std::filesystem::path home() const { return dir_ / "home"; }
    std::filesystem::path sidecar() const { return dir_ / "bin" / "tarnlex-mcp"; }
    Context& ctx() { return *ctx_; }
    // An application state over the same sessions.db (for the endpoint's routes).
    std::shared_ptr<startup::AppState> state();

    // The live tokens of a name.
    std::vector<mcp_host::McpTokenInfo> tokens_named(const std::string& name);
    // Whether the plain token is still accepted.
    bool token_live(const std::string& token);
    void exec(const std::string& sql, const std::vector<std::string>& texts = {});

private:
    tarnlex::testing::TempDir dir_;
    std::vector<std::unique_ptr<tarnlex::testing::ScopedEnv>> env_;
    std::shared_ptr<database::Database> db_;
    ssh::SshConnectionPool pool_;
    std::optional<Context> ctx_;
};

}  // namespace tarnlex::integration::testing
