#pragma once
// The phone's view of the desktop's terminals: one id space (below 1,000,000 a local terminal of
// the back end, from 1,000,000 on a remote terminal), GET "/pty" listing both and
// GET "/pty/:id/screen" giving the text on one screen now.
#include <cstdint>
#include <memory>
#include <optional>

#include "phone/router.h"

namespace tarnlex::phone {

inline constexpr std::uint32_t kRemoteIdBase = 1'000'000;

// A path id as an unsigned 32-bit number; none for anything else.
std::optional<std::uint32_t> parse_terminal_id(const std::string& text);

// A subscription to the terminal's output from now on, or its owner's error text.
Fallible<std::shared_ptr<pty::OutputSubscription>> subscribe_terminal(const GatewayServices& services, std::uint32_t id);

http::ServerReply list_terminals(const PhoneRequest& request);
http::ServerReply read_screen(const PhoneRequest& request);

}  // namespace tarnlex::phone
