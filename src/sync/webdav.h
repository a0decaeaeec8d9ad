#pragma once
// The sync file on a WebDAV server: one folder given as a URL and one file in it,
// "tarnlex-sync.json". Basic authentication over the one HTTP client, every request with a
// time-out; the password never goes over plain http to a remote host unless the user allowed it.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "database/database.h"
#include "http/client.h"
#include "sync/records.h"
#include "sync/transfer.h"

namespace tarnlex::sync {

inline constexpr std::string_view kWebDavFileName = "tarnlex-sync.json";
// The setting ("true") that lets the password go over plain http to a host other than loopback.
inline constexpr std::string_view kWebDavAllowHttpKey = "sync.webdavAllowHttp";

struct WebDavConnection {
    std::string url;
    std::string username;
    std::string password;
    bool accept_invalid_certs = false;
    bool allow_plain_http = false;
};

struct WebDavSyncInfo {
    std::string device_name;
    std::string exported_at;
    std::string app_version;
    bool is_encrypted = false;
};
nlohmann::ordered_json to_json(const WebDavSyncInfo& info);

class WebDavClient {
public:
    explicit WebDavClient(const WebDavConnection& connection);

    // The folder URL without trailing "/", the collection form with one, the file's URL.
    const std::string& base_url() const { return base_url_; }
    std::string collection_url() const { return base_url_ + "/"; }
    std::string file_url() const { return base_url_ + "/" + std::string(kWebDavFileName); }

    // GET of the file: its text; NotFound (404), the authentication text (401/403), Custom
    // "下载失败，服务器返回 {status}", Request for a transport failure.
    Result<std::string> download() const;
    // MKCOL of the collection: 2xx, 301 and 405 (it exists) are success.
    Result<void> ensure_folder() const;
    // One request with the Authorization header; only transport failures are errors.
    Result<http::Response> send(std::string_view method, const std::string& url, std::string body = {},
                                std::vector<std::pair<std::string, std::string>> headers = {}) const;

private:
    std::string base_url_;
    std::string authorization_;
    bool verify_tls_;
    bool require_https_;
};

// The command bodies. Their failures are the texts the commands reject with: the CommandError
// JSON, or the plain "解析云端数据失败: {e}" of preview and pull.
Fallible<void> webdav_test_connection(const WebDavConnection& connection);
// The downgrade guard probes the remote file unless the push is encrypted or a plain overwrite
// was allowed; only a 404 counts as "no remote file", any other failure stops the push.
Fallible<void> webdav_push(database::Database& db, const SyncScope& scope, const WebDavConnection& connection,
                           const std::optional<std::string>& encryption_password, bool allow_plaintext_overwrite,
                           std::string_view app_version);
Fallible<WebDavSyncInfo> webdav_preview(const WebDavConnection& connection,
                                        const std::optional<std::string>& encryption_password);
// Pull restores only what `wanted` asks for (limit_to_scope).
Fallible<SyncImportResult> webdav_pull(database::Database& db, ImportMode mode, const WebDavConnection& connection,
                                       const std::optional<std::string>& encryption_password,
                                       const SyncScope& wanted = default_import_scope());

// The CommandError JSON text of an AppError.
std::string rejection(const AppError& error);

}  // namespace tarnlex::sync
