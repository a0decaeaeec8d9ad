/*
 * Installs the tools that come with a vendor's shell script instead of an npm package.
 * install_by_script downloads the script into a private temporary folder, runs it with bash under
 * the install limit, writes a history row and turns a failure into the same text the npm installs
 * give. A ScriptTool constant holds what differs between the tools, and the two public functions
 * only choose one. When the tool's proxy switch is on, both the download and the script's own
 * traffic are given the proxy.
 */
#include "providers/install/script_install.h"

#include <array>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <openssl/evp.h>

#include "core/agent_tools.h"
#include "core/child_process.h"
#include "core/log.h"
#include "core/say.h"
#include "http/client.h"
#include "providers/install/addresses.h"
#include "providers/install/limits.h"
#include "providers/install/npm.h"
#include "providers/install/npm_failure.h"
#include "providers/install/npm_install.h"
#include "proxies/network_proxy.h"
#include "proxies/proxy_env.h"

namespace fs = std::filesystem;

namespace tarnlex::providers::install {
namespace {

// Chooses the script's address and the proxy advice after a failure; the other differences are
// plain values in ScriptTool.
enum class Vendor { Grok, Antigravity };

struct ScriptTool {
    Vendor vendor;
    std::string_view product;  // "Grok Build CLI"
    std::string_view command;  // "grok"
    // The id under which the settings keep this tool's proxy switch; it decides whether a proxy is
    // used and is passed on to build the download's proxy.
    std::string_view proxy_switch;
    std::string_view history_tool_id;
    std::string_view history_package;
};

constexpr ScriptTool kGrok{Vendor::Grok, "Grok Build CLI", "grok", core::kGrok, core::kGrok, "grok"};
constexpr ScriptTool kAntigravity{Vendor::Antigravity, "Antigravity CLI", "agy", core::kAntigravity, core::kAntigravity, "agy"};

// A folder only this user can enter, removed with its contents.
struct PrivateDir {
    // Empty when the folder could not be made, so the creator has to check it before use.
    fs::path path;
    PrivateDir() {
        std::string tmpl = (fs::temp_directory_path() / "tarnlex-installer-XXXXXX").string();
        // mkdtemp replaces the X's inside the string itself, so tmpl holds the real name only
        // after the call succeeds.
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~PrivateDir() {
        // The error code form keeps a failed removal from throwing out of the destructor; what
        // cannot be removed stays behind.
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// The file's SHA-256 as 64 lower-case hex digits, or none when the file cannot be opened or the
// digest cannot be set up or finished.
std::optional<std::string> file_sha256(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        return std::nullopt;
    }
    std::array<char, 16384> buf{};
    // The last short read fails but still delivers bytes, hence the gcount test. A file of 20000
    // bytes gives 16384, then 3616 from a failed read, then 0, which ends the loop.
    while (in.read(buf.data(), buf.size()) || in.gcount() > 0)
        EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(in.gcount()));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const bool ok = EVP_DigestFinal_ex(md, digest, &len) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) return std::nullopt;
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// A case-sensitive search in either language, over the script's own output or the text made for a
// failed download.
bool is_network_failure(const std::string& output) {
    for (std::string_view marker : {"无法连接", "Unable to connect", "timed out", "超时", "Could not resolve", "WebException"})
        if (output.find(marker) != std::string::npos) return true;
    return false;
}

// The script's download as one failed run's output, worded so the network rules see a network failure.
std::string download_failure_text(const http::Error& error, const std::string& host) {
    switch (error.kind) {
        case http::ErrorKind::Resolve:
        case http::ErrorKind::Connect:
        case http::ErrorKind::Timeout:
        case http::ErrorKind::Tls: return core::say("providers.script_unreachable", "下载安装脚本失败（无法连接 {host}）: {reason}", {host, error.message});
        // Other failures avoid the words for an unreachable host, so that this sentence does not
        // by itself lead to proxy advice.
        default: return core::say("providers.script_download_failed", "下载安装脚本失败: {reason}", {error.message});
    }
}

Result<std::string> install_by_script(const InstallContext& ctx, const ScriptTool& tool) {
    auto emit = [&](const std::string& text) {
        if (ctx.progress) ctx.progress(text);
    };
    emit(core::say("providers.installing", "正在安装 {what} ...", {fmt::format("{} ({})", tool.product, tool.command)}));
    const auto settings = read_settings(ctx);
    const bool proxy_on = proxies::proxy_enabled_for(settings, tool.proxy_switch);
    const auto addresses = read_install_addresses(settings);
    const std::string& script_url = tool.vendor == Vendor::Grok ? addresses.grok_script : addresses.antigravity_script;
    const std::string script_host = http::url_host(script_url);

    http::Request request;
    request.url = script_url;
    request.require_https = true;
    request.follow_redirects = true;
    request.timeout = std::chrono::seconds(limits::kScriptDownloadSecs);
    core::EnvMap child_env;
    // Two routes need the proxy: request.proxy serves the download made here, and child_env serves
    // whatever the script fetches itself.
    if (proxy_on) {
        const auto proxy = proxies::read_proxy_settings(settings);
        emit(core::say("providers.script_via_proxy", "已开启「走代理」，安装脚本将通过代理 {host}:{port} 下载", {proxy.host, std::to_string(proxy.port)}));
        request.proxy = proxies::outbound_proxy(settings, tool.proxy_switch);
        child_env = proxies::proxy_env_vars(settings);
    }

    // Has to live until bash has ended, since it holds the script and is its working folder; each
    // return from here on removes it.
    PrivateDir dir;
    if (dir.path.empty()) return std::unexpected(AppError::custom(core::say("providers.no_temp_dir", "启动子进程失败: 无法创建临时目录")));
    const fs::path script = dir.path / "install.sh";

    std::string out_text, err_text;
    bool ok = false;
    // Tells the two failures apart later: a script that never arrived, or one that ran and failed.
    bool downloaded = false;
    if (auto fetched = http::download(request, script); !fetched) {
        err_text = download_failure_text(fetched.error(), script_host);
        core::log::warn(kLogTarget, "[install] {}", err_text);
    } else {
        downloaded = true;
        auto digest = file_sha256(script);
        core::log::info(kLogTarget, "[install] 安装脚本 {} SHA-256 {}", http::redact_url(script_url), digest.value_or("(无法计算)"));
        core::Command cmd;
        // bash receives the file as an argument, so the script needs no execute permission.
        cmd.program = "bash";
        cmd.args = {script.string()};
        cmd.env = child_env;
        // Files the script drops into its working folder disappear with it afterwards.
        cmd.cwd = dir.path;
        cmd.cancel = ctx.cancel;
        auto ran = core::run_hidden_with_timeout(cmd, limits::kInstallRunSecs);
        // Checked before the general error, so a stop by the user is not shown as a failed run.
        // The "{}" is the empty value object that follows this code in the npm install as well.
        if (!ran && ctx.cancel && ctx.cancel->cancelled()) return std::unexpected(AppError::custom(std::string(kInstallStopped) + " {}"));
        auto out = TRY(core::as_result(std::move(ran)));
        out_text = decode_output(out.stdout_data);
        err_text = decode_output(out.stderr_data);
        ok = out.success();
    }
    if (!out_text.empty()) emit(out_text);
    if (!err_text.empty()) emit(err_text);
    // The script offers no choice of version, so the row says "latest" and names no earlier one. A
    // failed download gets a row too.
    record_history(ctx, std::string(tool.history_tool_id), "latest", std::nullopt, ok ? "success" : "failed",
                   std::string(tool.history_package));
    if (ok) {
        emit(core::say("providers.script_done", "安装完成！若未自动识别，请点「重新检测」。"));
        return core::say("providers.script_installed", "{product} 安装完成", {tool.product});
    }
    emit(core::say("providers.install_failed_line", "安装失败"));
    // The failure in one sentence; what the script printed goes to the details.
    const std::string output = err_text.empty() ? out_text : err_text;
    // After a failed download err_text is already a finished sentence; after a failed run it is
    // the script's raw output, so a general sentence takes its place.
    std::string reason = downloaded ? core::say("providers.script_failed", "{product} 的安装脚本运行失败，没有安装。", {tool.product}) : err_text;
    // Proxy advice is given only while the proxy is off. For Grok it is added to any failure,
    // worded as a condition; for the other vendor it replaces the reason, and only when the output
    // looks like a network failure.
    if (!proxy_on && tool.vendor == Vendor::Grok) {
        reason = core::say("providers.grok_proxy_hint", "{reason}若是连不上 {host}，请到 Grok 设置打开「走代理」后重试。", {reason, script_host});
    } else if (!proxy_on && is_network_failure(output)) {
        reason = core::say("providers.antigravity_unreachable_line", "安装失败：连不上 {host}（该域名在国内通常需要代理）。请在「设置 → Antigravity」里打开「走代理」并确认代理地址后重试。", {script_host});
        emit(reason);
    }
    return std::unexpected(AppError::custom(install_failure(reason, output)));
}

}  // namespace

Result<std::string> install_grok_cli(const InstallContext& ctx) { return install_by_script(ctx, kGrok); }
Result<std::string> install_antigravity_cli(const InstallContext& ctx) { return install_by_script(ctx, kAntigravity); }

}  // namespace tarnlex::providers::install
