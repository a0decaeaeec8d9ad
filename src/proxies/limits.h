#pragma once
// Every fixed figure of the proxies area: the outbound proxy's defaults, the proxy test, and the
// local proxies' ports, sizes and waits.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnlex::proxies::limits {

// A local proxy client (Clash and the like) listens here out of the box.
inline constexpr std::string_view kDefaultProxyHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultProxyPort = 7890;
inline constexpr std::string_view kNetworkLogTarget = "tarnlex_lib::services::proxy";

// test_proxy: public services answering with the caller's address, then connectivity checks;
// each probe has this long in total.
inline constexpr std::array<std::string_view, 2> kDefaultExitIpUrls = {"https://api.ipify.org", "https://ifconfig.me/ip"};
inline constexpr std::array<std::string_view, 2> kDefaultConnectivityUrls = {
    "https://www.gstatic.com/generate_204", "https://cp.cloudflare.com/generate_204"};
inline constexpr std::chrono::seconds kProxyTestTimeout{10};

// A local proxy's request body is read whole up to this size (413 above it): one 5 MiB image is
// about 6.7 MB in Base64, and a long conversation carries several.
inline constexpr std::size_t kMaxRequestBody = 32 * 1024 * 1024;
// A kept-alive connection with no request coming is closed after this long.
inline constexpr std::chrono::seconds kIdleConnection{120};

// The Codex proxy (Responses to Chat Completions) listens here plus the instance's port offset.
inline constexpr std::uint16_t kCodexProxyBasePort = 15700;

// The Claude proxy (Messages on the Codex login) listens here plus the instance's port offset.
inline constexpr std::uint16_t kClaudeProxyBasePort = 15800;
// Its wait for the Codex back end's answer head.
inline constexpr std::chrono::seconds kClaudeHeadTimeout{120};
// An access token with less than this left is refreshed before it is sent.
inline constexpr std::chrono::seconds kRefreshMargin{120};
// The whole token refresh; characters of a refusal's body its message keeps.
inline constexpr std::chrono::seconds kRefreshTimeout{60};
inline constexpr std::size_t kRefreshErrorChars = 200;

// Upstream calls of the local proxies: the connect, and the wait for the response head (the body
// then takes as long as the upstream keeps sending).
inline constexpr std::chrono::seconds kUpstreamConnectTimeout{15};
inline constexpr std::chrono::seconds kUpstreamHeadTimeout{300};
// The most of an upstream stream one read takes: what a read brings is translated and written to
// the client at once, so a fast upstream's burst costs few reads and writes, and a slow one's
// bytes still go on as they come (a streamed answer of 60 MB took a tenth less CPU than at 64 KiB).
inline constexpr std::size_t kUpstreamReadBytes = 512 * 1024;
// The longest line of an upstream event stream; a longer one ends the stream as an upstream
// error rather than growing without end while no newline comes.
inline constexpr std::size_t kSseLineBytes = 16 * 1024 * 1024;
// Characters of an upstream error body a message keeps before "…".
inline constexpr std::size_t kUpstreamErrorChars = 800;

}  // namespace tarnlex::proxies::limits
