#pragma once
// The phone acting on a desktop session through the desktop's own chat view: POST
// "/sessions/:id/prompt" and "/interrupt" emit a request with a fresh id and wait a few seconds
// for the page's "remote:chat-bridge-result" with that id; "/activate" asks the page to open the
// session and answers at once.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "phone/router.h"

namespace tarnlex::core {
class CancelSignal;
}

namespace tarnlex::phone {

// Waits for the page's answer to request `req_id`: none when it acknowledged, else the failure
// text. The listener is registered before `emit` runs (an answer may come during it) and removed
// however the wait ends, also when `hang_up` is set.
std::optional<std::string> await_bridge_reply(const std::string& req_id, std::chrono::milliseconds timeout,
                                              const std::function<void()>& emit, const core::CancelSignal* hang_up);
// Bridge listeners registered now (each request in flight has one).
std::size_t bridge_listeners();

http::ServerReply session_prompt(const PhoneRequest& request);
http::ServerReply session_interrupt(const PhoneRequest& request);
http::ServerReply activate_session(const PhoneRequest& request);

}  // namespace tarnlex::phone
