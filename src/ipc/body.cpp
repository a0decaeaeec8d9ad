#include "ipc/body.h"

#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "ipc/texts.h"

namespace tarnlex::ipc {

std::expected<nlohmann::json, std::string> decode_body(std::string_view command, std::string_view text) {
    if (text.empty()) text = "{}";
    // The parser keeps the last of two equal keys; a repeated key is refused instead, since the
    // page and the command would otherwise read different values.
    std::optional<core::RepeatedKey> repeated;
    nlohmann::json doc;
    try {
        doc = core::parse_json_or_throw(text, repeated);
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(texts::body_not_json());
    }
    if (repeated)
        return std::unexpected(texts::invalid_args(command, repeated->top_key, "duplicate field `" + repeated->key + "`"));
    return doc;
}

}  // namespace tarnlex::ipc
