/*
 * Turns each change to Grok's server list into an argument vector for `grok mcp`, and the outcome
 * of the run into rows or a message. The operations that change the list check and trim their
 * input, then go through run_grok_mcp, the one place that picks a local child process or the
 * workspace's host. No state is kept between calls, so an update is made of separate runs whose
 * order matters: the add, then the remove of the old name.
 */
#include "mcp_servers/grok/servers.h"

#include <filesystem>

#include "core/child_process.h"
#include "core/say.h"
#include "core/text.h"
#include "remote/remote_script.h"
#include "ssh/quote.h"
#include "workspace/remote_path.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;

namespace tarnlex::mcp_servers::grok {
namespace {

// Standard error trimmed, else standard output trimmed.
std::string grok_failure_detail(std::string_view out, std::string_view err) {
    auto detail = core::trim(err);
    return detail.empty() ? core::trim(out) : detail;
}

// Keeps two layers of failure apart: a run that timed out or did not start comes back as an error
// of run_hidden, while one that ran and ended badly is judged by success() further down.
Fallible<std::string> run_grok_local(const GrokTarget& target, const std::vector<std::string>& args) {
    // The installer's copy first (whatever GROK_HOME says), else grok on PATH.
    const auto installed = workspace::grok_installed_executable();
    auto cmd = core::hidden_command(installed ? installed->string() : std::string("grok"));
    cmd.arg("mcp");
    for (const auto& a : args) cmd.arg(a);
    if (target.project_path && !core::is_blank(*target.project_path)) {
        std::error_code ec;
        // The error_code overload gives false instead of throwing, so a project folder that is
        // gone leaves cwd unset and the run still goes on.
        if (fs::is_directory(*target.project_path, ec)) cmd.cwd = fs::path(*target.project_path);
    }
    auto out = core::run_hidden(cmd, target.timeout);
    if (!out) {
        if (out.error().kind == core::RunFailure::TimedOut) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(target.timeout).count();
            return std::unexpected(core::say("mcp_servers.grok_timed_out", "执行 grok mcp 超时（{seconds}s），已结束该进程", {std::to_string(seconds)}));
        }
        return std::unexpected(core::say("mcp_servers.grok_unstarted", "执行 grok mcp 失败（是否已安装 Grok CLI？）: {reason}", {out.error().reason}));
    }
    // Decoded before the status check because a failing run may explain itself on standard output,
    // the fallback when standard error is blank.
    const auto stdout_text = core::decode_output(out->stdout_data);
    if (!out->success())
        return std::unexpected(
            core::say("mcp_servers.grok_failed", "grok mcp 执行失败: {reason}", {grok_failure_detail(stdout_text, core::decode_output(out->stderr_data))}));
    return stdout_text;
}

Fallible<std::string> run_grok_remote(const GrokTarget& target, const std::string& host,
                                 const std::vector<std::string>& args) {
    std::string text = "mcp";
    // The remote side takes one text, so each argument is quoted on its own: {"remove", "my fs"}
    // becomes mcp remove 'my fs', where my fs is still one argument.
    for (const auto& a : args) text += " " + ssh::shell_quote(a);
    const auto out = TRY_MSG(remote::run_remote_script(target.pool, host, target.project_path.value_or(""), "grok", text,
                                                       target.timeout));
    if (out.exit_code != 0)
        return std::unexpected(core::say("mcp_servers.grok_remote_failed", "远端 grok mcp 执行失败（exit={code}）: {reason}", {std::to_string(out.exit_code), grok_failure_detail(out.stdout_text, out.stderr_text)}));
    return out.stdout_text;
}

std::string grok_trimmed(std::string_view text) { return core::trim(text); }

// Names come back from Grok's own listing and files; one starting with "-" would reach its
// command line as an option.
Fallible<void> refuse_option_like(std::string_view value) {
    // The trimmed text is tested because the trimmed text is what gets passed: " --x" starts with
    // a blank here but would reach grok as --x.
    if (core::is_option_like(grok_trimmed(value)))
        return std::unexpected(core::say("mcp_servers.grok_option_like", "名称或地址不能以 - 开头: {value}", {grok_trimmed(value)}));
    return {};
}

}  // namespace

Fallible<std::string> run_grok_mcp(const GrokTarget& target, const std::vector<std::string>& args) {
    if (auto host = workspace::remote_host_id(target.workspace_id)) return run_grok_remote(target, *host, args);
    return run_grok_local(target, args);
}

std::string scope_arg(const std::optional<std::string>& scope) {
    return scope && core::ascii_lower(*scope) == "project" ? "project" : "user";
}

Fallible<std::vector<ServerRow>> list_servers(const GrokTarget& target) {
    const auto out = TRY(run_grok_mcp(target, {"list", "--json"}));
    const auto text = core::trim(out);
    // Blank output counts as no servers; handed on, it would be refused by parse_list_json for not
    // being an array.
    if (text.empty()) return std::vector<ServerRow>();
    return parse_list_json(text);
}

// Options come first, then the name, then the command after a separator. Name fs, command npx,
// args -y and pkg, env A=1 and no scope give: add --scope user -e A=1 fs -- npx -y pkg.
Fallible<void> add_stdio_server(const GrokTarget& target, std::string_view name, const StdioServer& server,
                                const std::optional<std::string>& scope) {
    if (core::is_blank(name) || core::is_blank(server.command))
        return std::unexpected(core::say("mcp_servers.grok_name_command_empty", "名称和命令不能为空"));
    TRY(refuse_option_like(name));
    std::vector<std::string> args{"add", "--scope", scope_arg(scope)};
    for (const auto& [key, value] : server.env) {
        args.push_back("-e");
        args.push_back(key + "=" + value);
    }
    args.push_back(grok_trimmed(name));
    // Ends grok's own options, so an argument such as -y stays with the server's command; the
    // command itself therefore does not go through refuse_option_like.
    args.push_back("--");
    args.push_back(grok_trimmed(server.command));
    args.insert(args.end(), server.args.begin(), server.args.end());
    TRY(run_grok_mcp(target, args));
    return {};
}

Fallible<void> add_http_server(const GrokTarget& target, std::string_view name, const RemoteServer& server,
                               const std::optional<std::string>& scope) {
    if (core::is_blank(name) || core::is_blank(server.url)) return std::unexpected(core::say("mcp_servers.grok_name_url_empty", "名称和 URL 不能为空"));
    TRY(refuse_option_like(name));
    // No separator precedes the URL in this command line, so it needs the same check as the name.
    TRY(refuse_option_like(server.url));
    const std::string transport = core::ascii_lower(server.server_type) == "sse" ? "sse" : "http";
    std::vector<std::string> args{"add", "--transport", transport, "--scope", scope_arg(scope)};
    for (const auto& [key, value] : server.headers) {
        args.push_back("--header");
        args.push_back(key + ": " + value);
    }
    args.push_back(grok_trimmed(name));
    args.push_back(grok_trimmed(server.url));
    TRY(run_grok_mcp(target, args));
    return {};
}

Fallible<void> update_server(const GrokTarget& target, std::string_view original_name, std::string_view name,
                             const ServerSpec& spec, const std::optional<std::string>& scope) {
    // Checked before the add, as remove_server would refuse such a name only after the new entry
    // had been written.
    TRY(refuse_option_like(original_name));
    // The add first: a refused new definition leaves the old entry as it was.
    if (const auto* stdio = std::get_if<StdioServer>(&spec)) {
        TRY(add_stdio_server(target, name, *stdio, scope));
    } else {
        TRY(add_http_server(target, name, std::get<RemoteServer>(spec), scope));
    }
    // Compared trimmed, as the add and the remove both pass trimmed names: for " fs" and "fs" the
    // remove would delete the entry just added.
    if (grok_trimmed(original_name) != grok_trimmed(name)) TRY(remove_server(target, original_name));
    return {};
}

Fallible<void> remove_server(const GrokTarget& target, std::string_view name) {
    if (core::is_blank(name)) return std::unexpected(core::say("mcp_servers.grok_name_empty", "名称不能为空"));
    TRY(refuse_option_like(name));
    TRY(run_grok_mcp(target, {"remove", grok_trimmed(name)}));
    return {};
}

Fallible<void> toggle_server(const GrokTarget& target, std::string_view name, bool disabled) {
    if (core::is_blank(name)) return std::unexpected(core::say("mcp_servers.grok_name_empty", "名称不能为空"));
    TRY(refuse_option_like(name));
    TRY(run_grok_mcp(target, {disabled ? "disable" : "enable", grok_trimmed(name)}));
    return {};
}

}  // namespace tarnlex::mcp_servers::grok
