#include "mcp_host/local_request.h"

#include "http/host_scope.h"

namespace tarnlex::mcp_host {

std::optional<http::ServerReply> refuse_foreign_request(const http::ServerRequest& request) {
    if (request.header("origin") != nullptr) return http::ServerReply::text(403, "Forbidden: Origin header is not allowed");
    const std::string* host = request.header("host");
    if (host == nullptr) return http::ServerReply::text(400, "Bad Request: missing Host header");
    std::string name = *host;
    if (name.starts_with('[')) {
        name = name.substr(1, name.find(']') - 1);
    } else if (auto colon = name.rfind(':'); colon != std::string::npos && name.find(':') == colon) {
        name.resize(colon);
    }
    // A page under a rebound name sends that name: only this machine's names and addresses pass.
    if (http::host_scope(name) == http::HostScope::Loopback) return std::nullopt;
    return http::ServerReply::text(403, "Forbidden: Host header is not allowed");
}

}  // namespace tarnlex::mcp_host
