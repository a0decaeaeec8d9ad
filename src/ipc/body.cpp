#include "ipc/body.h"

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "ipc/texts.h"

namespace tarnlex::ipc {

std::expected<nlohmann::json, std::string> decode_body(std::string_view command, std::string_view text) {
    if (text.empty()) text = "{}";
    // The parser keeps the last of two equal keys; a repeated key is refused instead, since the
    // page and the command would otherwise read different values.
    std::vector<std::set<std::string>> open_objects;
    std::string top_key, duplicate, duplicate_top;
    auto track = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) open_objects.emplace_back();
        else if (event == E::object_end && !open_objects.empty()) open_objects.pop_back();
        else if (event == E::key && !open_objects.empty()) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (depth == 1) top_key = key;
            if (!open_objects.back().insert(key).second && duplicate.empty()) {
                duplicate = key;
                duplicate_top = top_key;
            }
        }
        return true;
    };
    auto doc = nlohmann::json::parse(text.begin(), text.end(), track, false);
    if (doc.is_discarded()) return std::unexpected(std::string("invalid args: the body is not JSON"));
    if (!duplicate.empty())
        return std::unexpected(texts::invalid_args(command, duplicate_top, "duplicate field `" + duplicate + "`"));
    return doc;
}

}  // namespace tarnlex::ipc
