// The real Claude Code from npm, run against a loopback Messages stub whose address it takes
// from the settings.json we wrote: the key must arrive the way the profile says.
#include <gtest/gtest.h>

#include "api_config/claude_apply.h"
#include "api_config/fixture.h"
#include "core/child_process.h"
#include "support/messages_stub.h"
#include "support/npm_tools.h"

using namespace tarnlex;
using namespace tarnlex::api_config;
using namespace tarnlex::api_config::testing;
using namespace std::chrono_literals;
using tarnlex::testing::MessagesStub;

namespace {

constexpr std::string_view kReply = "STUB-REPLY-OK";

struct ClaudeRun {
    int code = -1;
    std::string out, err;
};

ClaudeRun run_claude(const ClaudeHome& home) {
    // Only the settings we write may carry a key or an endpoint.
    auto cmd = real_claude_in(home, {"-p", "Say hello", "--model", "claude-sonnet-4-5"});
    auto out = core::run_hidden(cmd, 120s);
    if (!out) return {-1, "", out.error().message};
    return {out->exit_code, out->stdout_data, out->stderr_data};
}

}  // namespace

TEST(RealClaudeCode, SendsTheKeyTheWayTheProfileSays) {
    auto installed = tarnlex::testing::ensure_npm_tools();
    if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
    ASSERT_TRUE(installed.ok) << installed.failure;
    struct Case {
        std::string key_auth_type;
        bool bearer;
    };
    for (const Case& c : {Case{"api_key", false}, Case{"auth_token", true}}) {
        SCOPED_TRACE(c.key_auth_type);
        MessagesStub stub([](const nlohmann::json&) { return MessagesStub::text(std::string(kReply)); });
        ClaudeHome home;
        FakeChatProxy proxy;
        ApiProfile profile;
        profile.name = "stub";
        profile.provider = "custom";
        profile.api_key = "sk-ant-api03-stubkey-" + c.key_auth_type + "-0123456789abcdefghij";
        profile.base_url = "http://127.0.0.1:" + std::to_string(stub.port()) + "/";
        profile.key_auth_type = c.key_auth_type;
        ASSERT_TRUE(apply_profile_to_claude_settings(&profile, proxy));

        ClaudeRun run = run_claude(home);
        ASSERT_EQ(run.code, 0) << run.out << "\n" << run.err;
        EXPECT_NE(run.out.find(kReply), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("API key"), std::string::npos) << run.out;  // no approval question
        auto seen = stub.messages();
        ASSERT_FALSE(seen.empty());
        for (const auto& s : seen) {
            if (c.bearer) {
                EXPECT_EQ(s.authorization, "Bearer " + profile.api_key);
                EXPECT_EQ(s.x_api_key, "");
            } else {
                EXPECT_EQ(s.x_api_key, profile.api_key);
            }
        }
    }
}
