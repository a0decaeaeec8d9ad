// The shell line of a tool's command on a host: folder first, the probed PATH, the probed program,
// every part quoted by us but the caller's argument text.
#include <gtest/gtest.h>

#include "remote/remote_script.h"

namespace tarnlex::remote {
namespace {

TEST(RemoteScript, LineFromTheProbe) {
    ssh::CachedRemoteEnv env;
    env.resolved_path = "/opt/it's/bin:/usr/bin";
    env.detected_paths["grok"] = "/opt/g rok/grok";
    EXPECT_EQ(remote_script_line(env, "~/my proj", "grok", "mcp 'list'"),
              "cd \"$HOME\"/'my proj' && export PATH='/opt/it'\\''s/bin:/usr/bin' && '/opt/g rok/grok' mcp 'list'");
    EXPECT_EQ(remote_script_line(std::nullopt, "  ", "grok", "mcp"), "'grok' mcp");
    env.resolved_path.clear();
    EXPECT_EQ(remote_script_line(env, "", "other", "x"), "'other' x");
}

}  // namespace
}  // namespace tarnlex::remote
