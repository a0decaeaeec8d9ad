#pragma once
// A real WebDAV server on 127.0.0.1 for the tests: `rclone serve webdav` over a temporary
// folder, with Basic authentication and, on request, TLS with a fresh self-signed certificate.
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>

#include "support/temp_dir.h"

namespace tarnlex::sync::testing {

class WebDavServer {
public:
    static constexpr const char* kUser = "alice";
    static constexpr const char* kPassword = "s3cret 密码";

    explicit WebDavServer(bool tls = false);
    ~WebDavServer();
    WebDavServer(const WebDavServer&) = delete;
    WebDavServer& operator=(const WebDavServer&) = delete;

    // Empty while the server runs; otherwise why it could not start.
    const std::string& skip_reason() const { return skip_reason_; }
    // "<scheme>://127.0.0.1:<port>/<folder>"
    std::string url(const std::string& folder) const;
    // The served folder on disk.
    std::filesystem::path root() const { return dir_.path() / "root"; }

private:
    tarnlex::testing::TempDir dir_;
    bool tls_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string skip_reason_;
};

}  // namespace tarnlex::sync::testing
