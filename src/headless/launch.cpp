/*
 * Turns a chat's options and its surrounding environment into a command ready to be spawned, and
 * proxy settings into one printable line. launch_command takes its arguments from
 * launch_arguments, then fills in the directory and the environment changes, where a later
 * assignment replaces an earlier one.
 */
#include "headless/launch.h"

#include "core/text.h"
#include "http/client.h"

namespace tarnlex::headless {

std::vector<std::string> launch_arguments(const ClaudeLaunchOptions& o) {
    std::vector<std::string> args = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"};
    if (o.include_partial_messages) args.push_back("--include-partial-messages");
    if (o.skip_permissions) args.push_back("--dangerously-skip-permissions");
    if (o.prompt_suggestions) args.insert(args.end(), {"--prompt-suggestions", "true"});
    // The trim only tests for blankness: " x " is passed on with its spaces, while "  " adds no
    // flag.
    if (o.model && !core::trim(*o.model).empty()) args.insert(args.end(), {"--model", *o.model});
    if (o.resume_session_id && !core::trim(*o.resume_session_id).empty())
        args.insert(args.end(), {"--resume", *o.resume_session_id});
    args.insert(args.end(), o.extra_args.begin(), o.extra_args.end());
    return args;
}

core::Command launch_command(const LaunchInputs& in, const ClaudeLaunchOptions& options) {
    // A ".cmd" launcher is a Windows form; here every launcher is run directly.
    core::Command cmd = core::hidden_command(in.executable.string());
    cmd.args = launch_arguments(options);
    cmd.cwd = in.cwd;
    // TARNLEX_SESSION_ID is left out of the removals because it is set just below; listed in both,
    // its fate would hang on which is applied first.
    for (const auto& [name, value] : in.inherited)
        if (name.starts_with("TARNLEX_") && name != "TARNLEX_SESSION_ID") cmd.env_remove.push_back(name);
    cmd.env["TARNLEX_SESSION_ID"] = in.session_key;
    if (in.inherited.contains("CLAUDE_CONFIG_DIR")) cmd.env["CLAUDE_CONFIG_DIR"] = in.claude_config_dir.string();
    // Assigned last, so a proxy entry wins over an earlier one of the same name.
    for (const auto& [name, value] : in.proxy_env) cmd.env[name] = value;
    return cmd;
}

std::string proxy_fingerprint(const core::EnvMap& proxy_env) {
    std::string out;
    for (const auto& [name, value] : proxy_env) {
        if (!out.empty()) out += ';';
        // A proxy URL may carry a user and password; NO_PROXY is a host list, not a URL.
        bool url = value.find("://") != std::string::npos;
        out += name + "=" + (url ? http::redact_url(value) : value);
    }
    return out;
}

}  // namespace tarnlex::headless
