#pragma once
// The JSON text of a page's call, decoded once the gate has let the call through.
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tarnlex::ipc {

// The arguments object of a call body (an empty body is {}), or the rejection text (said, see
// texts.h): the body is not JSON, or the arguments are invalid with the cause "duplicate field
// `<field>`" when an object repeats a key (the first repeat, under the top-level key it sits in).
std::expected<nlohmann::json, std::string> decode_body(std::string_view command, std::string_view text);

}  // namespace tarnlex::ipc
