#pragma once
// The command line and environment of a chat child, and the proxy fingerprint shown in its status.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/child_process.h"

namespace tarnlex::headless {

// The options of one chat's launches; a respawn on a user message reuses them.
struct ClaudeLaunchOptions {
    std::vector<std::string> extra_args;
    std::optional<std::string> resume_session_id;
    std::optional<std::string> model;
    std::optional<std::string> permission_mode;
    bool include_partial_messages = true;
    bool skip_permissions = true;
    bool prompt_suggestions = true;
};

// "-p", the stream-json input and output, "--verbose", then the optional flags, then extra_args.
std::vector<std::string> launch_arguments(const ClaudeLaunchOptions& options);

struct LaunchInputs {
    std::filesystem::path executable;
    std::string session_key;
    std::filesystem::path cwd;
    core::EnvMap inherited;  // the environment children would get (names starting "TARNLEX_" are removed)
    std::filesystem::path claude_config_dir;  // given only when `inherited` sets CLAUDE_CONFIG_DIR
    core::EnvMap proxy_env;
};

core::Command launch_command(const LaunchInputs& inputs, const ClaudeLaunchOptions& options);

// "NAME=value" per proxy variable, by name, joined with ";"; proxy URLs without their user
// information, so the fingerprint can be logged and shown. Empty without variables.
std::string proxy_fingerprint(const core::EnvMap& proxy_env);

}  // namespace tarnlex::headless
