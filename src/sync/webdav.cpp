/*
 * Carries the sync payload to and from a WebDAV server. A push collects data from the database,
 * serialises it, encrypts it if a password is given and uploads it; preview and pull download the
 * file, open and parse it, and pull goes on to apply it. Requests go through WebDavClient::send,
 * which adds the credentials and TLS rules fixed at construction and reports a status such as 500
 * as an ordinary response, so the callers judge status codes themselves. Errors stay typed inside
 * a command and become text where it returns.
 */
#include "sync/webdav.h"

#include <fmt/format.h>

#include "core/record_type_of.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "sync/envelope.h"
#include "sync/limits.h"
#include "sync/transfer.h"

namespace tarnlex::sync {

namespace {


// The whole 2xx range counts, since WebDAV answers differ by method: 207 for a PROPFIND, 201 or
// 204 for a PUT.
bool is_success(long status) { return status >= 200 && status <= 299; }
bool is_auth_failure(long status) { return status == 401 || status == 403; }
AppError auth_failed() { return AppError::custom(core::say("sync.auth_failed", "认证失败，请检查用户名和密码")); }

// The remote text opened and read as a sync file.
Fallible<SyncExportData> open_remote(std::string_view text, const std::optional<std::string>& password) {
    // The two failures have different shapes: one from opening is CommandError JSON, one from
    // parsing is a plain sentence. Preview and pull pass either on unchanged.
    auto plain = open_sync_file(text, password);
    if (!plain) return std::unexpected(core::CommandError::serialize(std::move(plain).error()));
    auto data = parse_export_data(*plain);
    if (!data) return std::unexpected(core::say("sync.remote_unparsed", "解析云端数据失败: {reason}", {data.error().detail()}));
    return std::move(*data);
}

}  // namespace

// For failures held as AppError. webdav_push serialises its own, because they already are
// CommandErrors and one carries a special code.
std::string rejection(const AppError& error) { return core::CommandError::serialize(core::CommandError::from_app_error(error)); }

// The pointer is never read; its type alone picks this overload, so no object is needed.
constexpr auto fields_of(const WebDavSyncInfo*) {
    using T = WebDavSyncInfo;
    return std::tuple{core::field("device_name", &T::device_name), core::field("exported_at", &T::exported_at),
                      core::field("app_version", &T::app_version), core::field("is_encrypted", &T::is_encrypted)};
}
nlohmann::ordered_json to_json(const WebDavSyncInfo& info) { return core::record_json(info); }
core::RecordType record_type(const WebDavSyncInfo*) { return core::record_type_of<WebDavSyncInfo>("WebDavSyncInfo"); }

WebDavClient::WebDavClient(const WebDavConnection& c)
    : base_url_(core::trim_trailing_slashes(c.url)),
      authorization_("Basic " + core::base64::encode(std::span(
                                    reinterpret_cast<const std::uint8_t*>((c.username + ":" + c.password).data()),
                                    c.username.size() + 1 + c.password.size()))),
      verify_tls_(!c.accept_invalid_certs),
      require_https_(!c.allow_plain_http) {}

Result<http::Response> WebDavClient::send(std::string_view method, const std::string& url, std::string body,
                                          std::vector<std::pair<std::string, std::string>> headers) const {
    http::Request request;
    request.method = std::string(method);
    request.url = url;
    request.headers = std::move(headers);
    // Appended after the caller's headers are moved in; the other way round, the move would
    // overwrite it.
    request.headers.emplace_back("Authorization", authorization_);
    request.body = std::move(body);
    request.timeout = limits::kWebDavTimeout;
    request.verify_tls = verify_tls_;
    request.require_https = require_https_;
    auto response = http::send(request);
    if (!response) {
        // Kept apart from other transport failures because the user can act on it, by switching to
        // https or allowing http in the settings.
        if (response.error().kind == http::ErrorKind::Insecure)
            return std::unexpected(AppError::invalid_input(core::say(
                "sync.plain_http",
                "WebDAV 地址使用明文 http，用户名和密码会以明文发送；请改用 https，或在设置中明确允许 http（sync.webdavAllowHttp）")));
        return std::unexpected(AppError::request(response.error().message));
    }
    return std::move(*response);
}

Result<std::string> WebDavClient::download() const {
    const auto response = TRY(send("GET", file_url()));
    if (is_success(response.status)) return response.body;
    if (is_auth_failure(response.status)) return std::unexpected(auth_failed());
    // The only status mapped to NotFound. The guard in webdav_push relies on this kind to tell an
    // absent file from a probe that failed.
    if (response.status == 404) return std::unexpected(AppError::not_found(core::say(
            "sync.no_remote_data",
            "云端暂无同步数据。如果是首次使用，请先「推送」将本地数据上传到云端；如果文件夹不存在，请先在 WebDAV 服务（如坚果云 / 飞牛 NAS 等）中手动创建")));
    return std::unexpected(AppError::custom(core::say("sync.download_failed", "下载失败，服务器返回 {status}", {http::status_text(response.status)})));
}

Result<void> WebDavClient::ensure_folder() const {
    const auto response = TRY(send("MKCOL", collection_url()));
    // MKCOL on an existing collection is answered with 405, so callers need not check first. Only
    // one level is created: a 409 for a missing parent ends in the error below.
    if (is_success(response.status) || response.status == 301 || response.status == 405) return {};
    if (is_auth_failure(response.status)) return std::unexpected(auth_failed());
    return std::unexpected(AppError::custom(core::say(
        "sync.folder_unmade", "自动创建云端文件夹失败，服务器返回 {status}。请手动在 WebDAV 服务中创建该文件夹后重试",
        {http::status_text(response.status)})));
}

Fallible<void> webdav_test_connection(const WebDavConnection& connection) {
    const WebDavClient client(connection);
    // The lambda lets TRY and the early returns work with AppError; the conversion to text happens
    // once, after it.
    auto run = [&]() -> Result<void> {
        // Depth 0 asks about the folder itself and not its contents.
        const auto response = TRY(client.send("PROPFIND", client.base_url(), {}, {{"Depth", "0"}}));
        if (is_success(response.status)) return {};
        if (is_auth_failure(response.status)) return std::unexpected(auth_failed());
        // A missing folder is created on the spot, so testing a connection can change the server.
        if (response.status == 404) return client.ensure_folder();
        return std::unexpected(AppError::custom(core::say("sync.connect_failed", "连接失败，服务器返回 {status}", {http::status_text(response.status)})));
    };
    if (auto done = run(); !done) return std::unexpected(rejection(done.error()));
    return {};
}

Fallible<void> webdav_push(database::Database& db, const SyncScope& scope, const WebDavConnection& connection,
                           const std::optional<std::string>& encryption_password, bool allow_plaintext_overwrite,
                           std::string_view app_version) {
    auto run = [&]() -> std::expected<void, core::CommandError> {
        auto fail = [](const AppError& e) { return std::unexpected(core::CommandError::from_app_error(e)); };
        // No profile filter is applied. Collecting and serialising come before the first request,
        // so a failure in either leaves the server untouched.
        auto collected = collect_export_data(db, scope, std::nullopt, app_version);
        if (!collected) return fail(collected.error());
        auto text = export_to_json(*collected);
        if (!text) return fail(text.error());
        // An empty password counts as none: the push is then plain and the guard below applies.
        const bool encrypted = encryption_password && !encryption_password->empty();
        const WebDavClient client(connection);
        if (!encrypted && !allow_plaintext_overwrite) {
            auto remote = client.download();
            // The separate code lets a caller tell this refusal from other failures. Calling again
            // with allow_plaintext_overwrite set skips the probe.
            if (remote && is_encrypted_text(*remote))
                return std::unexpected(core::CommandError{"PLAINTEXT_DOWNGRADE",
                                                              core::say("sync.plaintext_downgrade",
                                                                        "云端现有数据是加密的，本次推送未填同步密码，覆盖后将变成明文")});
            // Only a missing file is "nothing to protect"; anything else (authentication,
            // network, a server error) leaves the remote unknown, so the push stops.
            if (!remote && remote.error().kind() != AppError::Kind::NotFound) return fail(remote.error());
        }
        std::string body = std::move(*text);
        if (encrypted) {
            auto sealed = encrypt_export(body, *encryption_password);
            if (!sealed) return fail(sealed.error());
            // From here on body holds the sealed text, so the first upload and the retry both send
            // the encrypted form.
            body = std::move(*sealed);
        }
        // send takes its body by value, so each call copies it and body is still whole for a
        // second attempt.
        auto put = [&]() {
            return client.send("PUT", client.file_url(), body, {{"Content-Type", "application/json; charset=utf-8"}});
        };
        auto response = put();
        if (!response) return fail(response.error());
        // A PUT into a missing folder is answered with 409, or 404 by some servers. The folder is
        // made and the upload repeated once; a second 404 or 409 falls through to the message
        // asking the user to create it.
        if (response->status == 404 || response->status == 409) {
            if (auto made = client.ensure_folder(); !made) return fail(made.error());
            response = put();
            if (!response) return fail(response.error());
        }
        // Read after the possible retry, so it is the status of the last attempt.
        const long status = response->status;
        if (is_success(status)) return {};
        if (is_auth_failure(status)) return fail(auth_failed());
        if (status == 404 || status == 409) return fail(AppError::custom(core::say(
            "sync.folder_missing",
            "云端文件夹不存在，无法上传同步数据。请先在 WebDAV 服务（如坚果云 / 飞牛 NAS 等）中手动创建该文件夹，然后重试")));
        return fail(AppError::custom(core::say("sync.upload_failed", "上传失败 ({status}): {body}", {http::status_text(status), response->body})));
    };
    if (auto done = run(); !done) return std::unexpected(core::CommandError::serialize(std::move(done).error()));
    return {};
}

Fallible<WebDavSyncInfo> webdav_preview(const WebDavConnection& connection,
                                        const std::optional<std::string>& encryption_password) {
    const WebDavClient client(connection);
    auto text = client.download();
    if (!text) return std::unexpected(rejection(text.error()));
    // Taken from the raw text, before it is opened. The whole file is opened even though only the
    // manifest is shown, so previewing an encrypted file needs its password too.
    const bool encrypted = is_encrypted_text(*text);
    auto data = TRY(open_remote(*text, encryption_password));
    return WebDavSyncInfo{data.manifest.device_name, data.manifest.exported_at, data.manifest.app_version, encrypted};
}

Fallible<SyncImportResult> webdav_pull(database::Database& db, ImportMode mode, const WebDavConnection& connection,
                                       const std::optional<std::string>& encryption_password, const SyncScope& wanted) {
    const WebDavClient client(connection);
    auto text = client.download();
    if (!text) return std::unexpected(rejection(text.error()));
    // Download, opening and parsing are finished before the database is touched, so a wrong
    // password or a damaged file changes nothing.
    auto data = TRY(open_remote(*text, encryption_password));
    // Must come before apply_import, which is not told the wanted scope and works from the payload
    // it is given.
    limit_to_scope(data.data, wanted);
    auto result = apply_import(db, data, mode, std::nullopt);
    if (!result) return std::unexpected(rejection(result.error()));
    return std::move(*result);
}

}  // namespace tarnlex::sync
