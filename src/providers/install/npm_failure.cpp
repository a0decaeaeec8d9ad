/*
 * Turns the standard error of a failed npm run into one sentence for a person. npm_field picks
 * single values out of npm's prefixed lines, npm_error_code uses it for the code, and
 * npm_failure_reason goes from specific codes down to a general sentence. install_failure then
 * packs a sentence and the raw output behind the kInstallFailed code, for npm installs and vendor
 * scripts alike. Nothing here keeps state between calls.
 */
#include "providers/install/npm_failure.h"

#include <array>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "providers/install/npm_install.h"

namespace tarnlex::providers::install {
namespace {

// The value of npm's "npm error <field> <value>" line, the first one that names it.
std::string npm_field(std::string_view text, std::string_view field) {
    // The whole text is searched for the first prefix before the second is tried, so an "npm error
    // " match wins even when an "npm ERR! " line stands above it.
    for (std::string_view prefix : {std::string_view("npm error "), std::string_view("npm ERR! ")}) {
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            std::string_view line = text.substr(at, end - at);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.starts_with(prefix)) {
                line.remove_prefix(prefix.size());
                // The space after the field makes this a whole-word match: for "code", the line
                // "npm error code E404" gives "E404", while "npm error codes x" is passed over.
                if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ' ')
                    return core::trim(line.substr(field.size() + 1));
            }
            at = end + 1;
        }
    }
    return {};
}

bool any_of(std::string_view code, std::initializer_list<std::string_view> codes) {
    for (auto c : codes)
        if (code == c) return true;
    return false;
}

}  // namespace

std::string npm_error_code(std::string_view stderr_text) { return npm_field(stderr_text, "code"); }

std::string npm_failure_reason(std::string_view stderr_text, const std::string& spec, const std::string& registry) {
    const std::string code = npm_error_code(stderr_text);
    if (code == "E404") return core::say("providers.npm_not_found", "镜像源 {registry} 里找不到 {spec}，没有安装。", {registry, spec});
    if (code == "ETARGET") return core::say("providers.npm_no_version", "镜像源 {registry} 里没有 {spec} 这个版本，没有安装。", {registry, spec});
    if (any_of(code, {"ECONNREFUSED", "ENOTFOUND", "EAI_AGAIN", "ETIMEDOUT", "ECONNRESET", "ENETUNREACH", "EHOSTUNREACH", "ESOCKETTIMEDOUT"}))
        return core::say("providers.npm_unreachable", "连不上镜像源 {registry}，{spec} 没有安装。", {registry, spec});
    if (any_of(code, {"SELF_SIGNED_CERT_IN_CHAIN", "DEPTH_ZERO_SELF_SIGNED_CERT", "UNABLE_TO_VERIFY_LEAF_SIGNATURE", "UNABLE_TO_GET_ISSUER_CERT_LOCALLY", "CERT_HAS_EXPIRED", "ERR_TLS_CERT_ALTNAME_INVALID"}))
        return core::say("providers.npm_certificate", "镜像源 {registry} 的证书不受信任，{spec} 没有安装。", {registry, spec});
    // npm may print a "path" line beside the code; the sentence names that place when it is there
    // and speaks of npm's install folder otherwise.
    if (any_of(code, {"EACCES", "EPERM"})) {
        const std::string path = npm_field(stderr_text, "path");
        if (!path.empty()) return core::say("providers.npm_no_permission_at", "npm 没有写入 {path} 的权限，{spec} 没有安装。", {path, spec});
        return core::say("providers.npm_no_permission", "npm 没有写入其安装目录的权限，{spec} 没有安装。", {spec});
    }
    if (any_of(code, {"E401", "E403", "ENEEDAUTH"}))
        return core::say("providers.npm_refused", "镜像源 {registry} 拒绝提供 {spec}（{code}），没有安装。", {registry, spec, code});
    if (code == "EINTEGRITY") return core::say("providers.npm_integrity", "下载的 {spec} 与其校验值不符，没有安装。", {spec});
    if (code == "ENOSPC") return core::say("providers.npm_disk_full", "磁盘已满，{spec} 没有安装。", {spec});
    // A package's own set-up script that failed: npm names the command, its code is the exit code.
    if (npm_field(stderr_text, "command") == "failed") return core::say("providers.npm_script_failed", "{spec} 自带的安装脚本运行失败，没有安装。", {spec});
    // Left for codes without a sentence of their own. The script check has to come first, or a
    // set-up script that exits 1 would be shown as npm's error code 1.
    if (!code.empty()) return core::say("providers.npm_failed_code", "npm 没能安装 {spec}（npm 的错误代码 {code}）。", {spec, code});
    return core::say("providers.npm_failed", "npm 没能安装 {spec}。", {spec});
}

std::string install_failure(std::string_view reason, std::string_view output) {
    return std::string(kInstallFailed) + " " + core::dump_json(nlohmann::ordered_json{{"reason", reason}, {"output", output}}, -1, core::JsonText::utf8_replaced);
}

}  // namespace tarnlex::providers::install
