/*
 * Installs Node.js and the agent command-line tools on a connected host by composing a single
 * shell line and running it through the SSH pool. install_remote_tool chooses between a vendor
 * script, opencode's own upgrade and a global npm install, while install_remote_nodejs uses the
 * distribution's package manager. All of them run through run_installer, which streams the output
 * and then drops the host's cached environment, so the next probe sees what changed. Text from
 * requests, settings and probes is quoted, or limited to known characters, before it enters a
 * shell line. A nonzero exit status becomes an error with a readable reason.
 */
#include "remote/install.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/agent_tools.h"
#include "core/say.h"
#include "core/text.h"
#include "http/client.h"
#include "providers/install/addresses.h"
#include "providers/install/context.h"
#include "providers/install/npm_failure.h"
#include "providers/install/tool_table.h"
#include "remote/connect.h"
#include "remote/hosts.h"
#include "remote/limits.h"
#include "ssh/file_io.h"
#include "ssh/markers.h"
#include "ssh/quote.h"

namespace tarnlex::remote {
namespace {

using ssh::shell_quote;

// These names serve the failure message as well as the script addresses. The Alpine one is used
// for the message only, since apk fetches from the repositories configured on the host.
constexpr std::string_view kDebNodeSource = "deb.nodesource.com";
constexpr std::string_view kRpmNodeSource = "rpm.nodesource.com";
constexpr std::string_view kAlpineMirror = "dl-cdn.alpinelinux.org";
constexpr std::size_t kTailChars = 800;

// Lets through exact versions, tags such as "latest" and ranges such as "^1.2.0". Spaces, "/", ":"
// and "@" are refused, so the version cannot turn the npm spec into an address or a second
// package.
bool is_version_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '^' || c == '~';
}

// The "user:password@" part of a proxy URL, or empty.
std::string user_info(std::string_view url) {
    auto scheme = url.find("://");
    auto rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    // Cutting at the path first keeps an "@" further on out of the search, and taking the last "@"
    // keeps a password containing one whole. For "u:p@ss@proxy:8080/a@b" the result is "u:p@ss@".
    auto at = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
    return at == std::string_view::npos ? std::string() : std::string(rest.substr(0, at + 1));
}

// The installer's texts without the proxies' user names and passwords.
class CredentialFilter {
public:
    explicit CredentialFilter(const std::map<std::string, std::string>& proxies) {
        // remote_proxy_env stores one value under six names, so duplicates are skipped and each
        // text is searched once per distinct secret. Values without credentials add nothing.
        for (const auto& [name, value] : proxies)
            if (auto info = user_info(value); !info.empty() && std::ranges::find(secrets_, info) == secrets_.end())
                secrets_.push_back(std::move(info));
    }
    std::string operator()(std::string_view text) const {
        std::string out(text);
        // The stored part ends in "@", so "u:p@proxy:8080" becomes "proxy:8080" and the address
        // stays readable.
        for (const auto& s : secrets_) out = core::replace_all(out, s, "");
        return out;
    }

private:
    std::vector<std::string> secrets_;
};

struct StreamedRun {
    std::string output;  // credentials cut out
    std::int32_t exit_code = -1;
};

// Runs an installer, its output to progress as it comes; drops the host's cached environment
// once the installer ran, whatever its status.
Result<StreamedRun> run_installer(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& line,
                                  bool with_path, const CredentialFilter& filter, const InstallProgress& progress) {
    ssh::ExecLimits limits;
    // A name before "::" is looked up among namespaces and types only, so this still reaches the
    // limits namespace although the local variable has the same name.
    limits.timeout = limits::kRemoteInstallTimeout;
    // Only a run that could not be carried out returns here as an error. An installer that ends
    // with a nonzero status comes back normally, and each caller judges exit_code itself.
    auto out = TRY(core::as_result(ssh::exec_streaming(
        pool, host_id, line, with_path, [&](const std::string& piece) { progress(filter(piece)); }, limits)));
    // Done for a failed installer too, since it may have changed the host before it stopped.
    // Callers must not go on using an environment they fetched earlier.
    pool.invalidate_env(host_id);
    return StreamedRun{filter(out.stdout_text), out.exit_code};
}

// A vendor script is fetched over https; plain http only from the host's own loopback.
bool fetchable_script_url(const std::string& url) { return http::check_https(url).has_value(); }

Result<std::string> install_by_vendor_script(database::Database& db, ssh::SshConnectionPool& pool,
                                             const ToolInstallRequest& request, const std::string& url,
                                             const InstallProgress& progress) {
    if (!fetchable_script_url(url)) return std::unexpected(AppError::custom(core::say("remote.script_not_https", "官方安装脚本地址必须是 https：{url}", {url})));
    const auto proxies = TRY(remote_proxy_env(pool, db, request.host_id));
    // The script address is https, so the https proxy is the one worth reporting. Both spellings
    // hold the same value, and the break keeps the message from appearing twice.
    for (const char* key : {"https_proxy", "HTTPS_PROXY"}) {
        if (auto it = proxies.find(key); it != proxies.end()) {
            progress(core::say("remote.script_via_proxy", "远端将通过代理 {proxy} 下载安装脚本", {proxy_for_display(it->second)}) + "\n");
            break;
        }
    }
    progress(core::say("remote.running_script", "$ 远程主机 [{host}]：curl -fsSL {url} | bash", {request.host_id, url}) + "\n");
    std::string line;
    // Exported variables reach both curl and the bash that runs the script, so downloads made by
    // the script itself use the proxy as well. Quoting is needed because a proxy password may hold
    // shell characters.
    for (const auto& [name, value] : proxies) line += fmt::format("export {}={} && ", name, shell_quote(value));
    // The doubled braces are fmt's escape for a shell group. Without curl, the group prints the
    // marker searched for below and leaves with 127 before the download is tried.
    line += fmt::format(
        "command -v curl >/dev/null 2>&1 || {{ echo 'ERR_NO_CURL'; exit 127; }}; curl -fsSL {} | bash 2>&1",
        shell_quote(url));
    auto run = TRY(run_installer(pool, request.host_id, line, true, CredentialFilter(proxies), progress));
    if (run.exit_code == 0) {
        // If the script names the place it installed to, that line goes into the success message;
        // otherwise the general message follows.
        for (auto piece : ssh::marker_lines(run.output)) {
            if (piece.find("placed successfully at") != std::string_view::npos)
                return core::say("remote.vendor_installed_at", "{tool} 已装到远端主机 —— {line}", {request.tool_id, core::trim(piece)});
        }
        return core::say("remote.vendor_installed", "{tool} 已装到远端主机", {request.tool_id});
    }
    // The marker decides and not the status, because a script can also end with 127 when some
    // other command is missing.
    if (run.output.find("ERR_NO_CURL") != std::string::npos)
        return std::unexpected(AppError::custom(core::say("remote.no_curl", "远程主机上没有 curl，无法执行官方安装脚本。请先在远端安装 curl 后重试。")));
    return std::unexpected(AppError::custom(providers::install::install_failure(
        core::say("remote.script_failed", "{tool} 的安装脚本在远端主机上运行失败（exit={code}），没有安装。",
                  {request.tool_id, std::to_string(run.exit_code)}),
        output_tail(run.output))));
}

Result<std::string> upgrade_own_opencode(ssh::SshConnectionPool& pool, const ToolInstallRequest& request,
                                         const std::string& version, const std::string& program,
                                         const InstallProgress& progress) {
    // The upgrade command below is run without a version, so a requested one is refused instead of
    // being silently ignored.
    if (!version.empty()) {
        return std::unexpected(AppError::custom(core::say(
            "remote.opencode_latest_only",
            "远程的 opencode 是官方安装脚本装的（{program}），只能升到最新版、不支持指定版本。\n如需固定版本，请先在远程执行 "
            "`rm -rf ~/.opencode` 卸载，再回来安装。",
            {program})));
    }
    progress(core::say("remote.opencode_own_upgrade",
                       "检测到远程的 opencode 由官方安装脚本安装（{program}），改走 `opencode upgrade`，避免 npm "
                       "再装出第二份导致版本显示错乱。",
                       {program}) +
             fmt::format("\n$ {} upgrade\n", program));
    // Runs the detected program by its full path, so the copy that was found is the one upgraded,
    // whatever PATH would pick. No proxy is exported here, hence the filter with nothing to cut.
    auto run = TRY(run_installer(pool, request.host_id, shell_quote(program) + " upgrade 2>&1", true,
                                 CredentialFilter({}), progress));
    if (run.exit_code == 0) return run.output;
    return std::unexpected(AppError::custom(providers::install::install_failure(
        core::say("remote.opencode_upgrade_failed", "远端主机上的 opencode upgrade 失败（exit={code}），没有升级。",
                  {std::to_string(run.exit_code)}),
        output_tail(run.output))));
}

// npm as the probe found it, else as the exported PATH finds it.
Result<std::string> locate_npm(ssh::SshConnectionPool& pool, const std::string& host_id, const ssh::CachedRemoteEnv& env) {
    // Goes from the cheapest source to the dearest: two answers already in the cached probe, then
    // a command on the host. An empty path counts as not found, as it would make an unusable
    // command line.
    if (env.npm_bin && !env.npm_bin->empty()) return *env.npm_bin;
    if (auto it = env.detected_paths.find("npm"); it != env.detected_paths.end() && !it->second.empty()) return it->second;
    auto found = TRY(core::as_result(ssh::exec_with_path(pool, host_id, "command -v npm >/dev/null 2>&1")));
    // The bare name is enough because install_remote_tool runs its line with with_path set, the
    // same way this lookup was made.
    if (found.exit_code == 0) return std::string("npm");
    return std::unexpected(AppError::custom(core::say(
        "remote.no_npm",
        "远程主机上找不到 npm（已在解析出的 PATH 中查过：{path}）。\n请先安装 Node.js + npm，或确认 npm 所在目录已写进 "
        "~/.zshenv 等所有语境都会加载的配置里。",
        {env.resolved_path})));
}

providers::install::InstallAddresses addresses(database::Database& db) {
    return providers::install::read_install_addresses(providers::install::read_settings({&db, {}}));
}

}  // namespace

// Only builds the text and runs nothing. The major version goes into the line unquoted, which is
// why it must consist of digits.
Result<NodeInstallScript> node_install_script(std::string_view family, bool is_root, std::string_view major) {
    // An empty major would make "setup_.x": no such script.
    if (major.empty() || !std::ranges::all_of(major, [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(AppError::custom(core::say("remote.bad_node_version", "无效的 Node 版本号: {version}", {major})));
    // Prefixed to the single commands that need root, not to the whole line: for a normal user the
    // setup script is piped into "sudo bash -" while curl runs without it.
    const std::string_view s = is_root ? "" : "sudo ";
    if (family == "debian") {
        // With "set -e" a failing step such as apt-get update ends the line. The closing version
        // calls make the exit status depend on node and npm both being runnable, not just on the
        // package manager's word.
        return NodeInstallScript{
            fmt::format("set -e; {0}apt-get update -y; {0}apt-get install -y curl ca-certificates; curl -fsSL "
                        "https://{1}/setup_{2}.x | {0}bash -; {0}apt-get install -y nodejs; node --version && npm --version",
                        s, kDebNodeSource, major),
            std::string(kDebNodeSource)};
    }
    if (family == "rhel") {
        // yum is tried when dnf is missing or fails. A failure on the left of "||" does not
        // trigger "set -e", so the fallback gets its turn.
        return NodeInstallScript{
            fmt::format("set -e; curl -fsSL https://{1}/setup_{2}.x | {0}bash -; ({0}dnf install -y nodejs || {0}yum "
                        "install -y nodejs); node --version && npm --version",
                        s, kRpmNodeSource, major),
            std::string(kRpmNodeSource)};
    }
    if (family == "alpine") {
        // apk installs whichever version the host's repositories carry, so the major version does
        // not appear in this line.
        return NodeInstallScript{
            fmt::format("set -e; {}apk add --no-cache nodejs npm; node --version && npm --version", s),
            std::string(kAlpineMirror)};
    }
    return std::unexpected(AppError::custom(core::say("remote.bad_distro", "不支持的 distro_family: {family}。请手动在远程主机上安装 Node.js 20+。", {family})));
}

// Strips scheme, credentials and path, so "u:p@proxy:8080/x" shows as "proxy:8080". If nothing is
// left, a fixed text still tells the user that a proxy is set.
std::string proxy_for_display(std::string_view value) {
    if (auto scheme = value.find("://"); scheme != std::string_view::npos) value.remove_prefix(scheme + 3);
    if (auto at = value.rfind('@'); at != std::string_view::npos) value.remove_prefix(at + 1);
    value = value.substr(0, value.find_first_of("/?#"));
    return value.empty() ? std::string("(已配置)") : std::string(value);
}

std::string output_tail(std::string_view output) {
    const auto chars = core::utf8_length(output);
    // Keeps the end, where installers usually report what went wrong. The count is in characters,
    // not bytes: of 1000 characters the first 200 are removed, and no multi-byte character is cut
    // in half.
    if (chars > kTailChars) output.remove_prefix(core::utf8_prefix(output, chars - kTailChars).size());
    return core::trim(output);
}

Result<std::string> install_remote_nodejs(ssh::SshConnectionPool& pool, const NodeInstallRequest& request,
                                          const InstallProgress& progress) {
    if (!pool.has_connection(request.host_id)) return std::unexpected(AppError::custom(core::say("remote.not_connected", "远程主机未连接")));
    // The default applies only when no version was given. An empty string is passed on as it is
    // and refused by node_install_script.
    const std::string major = request.major_version.value_or("20");
    auto script = TRY(node_install_script(request.distro_family, request.is_root, major));
    progress(core::say("remote.installing_node", "$ 远程主机 [{host}]：开始安装 Node.js {major} ({family})", {request.host_id, major, request.distro_family}) + "\n");
    auto run = TRY(run_installer(pool, request.host_id, script.script, false, CredentialFilter({}), progress));
    if (run.exit_code == 0) return run.output;
    return std::unexpected(AppError::custom(core::say("remote.node_install_failed",
                                     "Node.js 安装失败（exit={code}）。常见原因：apt 锁占用、网络无法访问 {server}、sudo 权限不足。",
                                     {std::to_string(run.exit_code), script.server_host})));
}

Result<std::string> install_remote_tool(database::Database& db, ssh::SshConnectionPool& pool,
                                        const providers::registry::ProviderRegistry& registry,
                                        const ToolInstallRequest& request, const InstallProgress& progress) {
    if (!pool.has_connection(request.host_id)) return std::unexpected(AppError::custom(core::say("remote.connect_first", "远程主机未连接，请先连接")));
    // A blank version becomes empty, which means the latest one from here on. The character check
    // below accepts empty text too.
    const std::string version = request.version ? core::trim(*request.version) : std::string();
    if (!std::ranges::all_of(version, is_version_char)) return std::unexpected(AppError::custom(core::say("remote.bad_version", "无效的版本号: {version}", {version})));
    const auto& tool = request.tool_id;
    // These two come from vendor scripts that take no version, so they are handled before the npm
    // package lookup and need no probe for npm.
    if (tool == core::kAntigravity || tool == core::kGrok) {
        if (!version.empty())
            return std::unexpected(AppError::custom(core::say("remote.latest_only", "{tool} 由官方安装脚本安装，只能装最新版、不支持指定版本。", {tool})));
        const auto urls = addresses(db);
        return install_by_vendor_script(db, pool, request, tool == core::kGrok ? urls.grok_script : urls.antigravity_script,
                                        progress);
    }
    // An unknown tool is turned away here, before the host is probed.
    const auto package = providers::install::npm_package_for_tool(tool);
    if (!package)
        return std::unexpected(AppError::custom(core::say("remote.unknown_tool", "未知 tool_id: {tool}（既不是 npm 包、也没有官方安装脚本，无法远程安装）", {tool})));

    auto env = pool.cached_env(request.host_id);
    if (!env) {
        // detect_env is called for its effect on the pool's cache, which is then read again. The
        // second test is still needed, since the cache can be empty even after a successful call.
        TRY(detect_env(db, pool, registry, request.host_id));
        env = pool.cached_env(request.host_id);
        if (!env) return std::unexpected(AppError::custom(core::say("remote.env_unknown", "远程环境探测失败，无法确定 npm 位置")));
    }
    // Both slashes matter in the search: "/home/u/.opencode/bin/opencode" takes the upgrade path,
    // while "/usr/local/bin/opencode" goes on to npm.
    if (tool == core::kOpenCode) {
        // OpenCode's own installer keeps it under ~/.opencode; an npm copy beside it would shadow one or the other.
        if (auto it = env->detected_paths.find("opencode");
            it != env->detected_paths.end() && it->second.find("/.opencode/") != std::string::npos)
            return upgrade_own_opencode(pool, request, version, it->second, progress);
    }
    const auto npm = TRY(locate_npm(pool, request.host_id, *env));
    const auto registry_url = addresses(db).npm_registry;
    const auto spec = version.empty() ? *package : fmt::format("{}@{}", *package, version);
    progress(core::say("remote.running_npm", "$ 远程主机 [{host}]：{npm} install -g --registry {registry} {spec}", {request.host_id, npm, registry_url, spec}) + "\n");
    // The registry is passed on the command line, so it takes precedence over the one in the
    // host's npm configuration. npm writes its errors to stderr, which has to be merged for the
    // failure reason below to find them.
    const auto line = fmt::format("{} install -g --registry {} {} 2>&1", shell_quote(npm), shell_quote(registry_url),
                                  shell_quote(spec));
    auto run = TRY(run_installer(pool, request.host_id, line, true, CredentialFilter({}), progress));
    if (run.exit_code == 0) return run.output;
    // npm's merged output holds its error code: the same one sentence a local install gives.
    return std::unexpected(AppError::custom(providers::install::install_failure(
        providers::install::npm_failure_reason(run.output, spec, registry_url), output_tail(run.output))));
}

}  // namespace tarnlex::remote
