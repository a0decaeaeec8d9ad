#pragma once
// The events of a server-sent event stream as the proxies write them, for the tests to read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_utils.h"

namespace tarnlex::proxies::sse_test {

// (event name, data) of each "event: …\ndata: …\n\n" frame; each data's "type" must be its name.
inline std::vector<std::pair<std::string, nlohmann::json>> events_of(std::string_view text) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    while (!text.empty()) {
        const auto end = text.find("\n\n");
        const std::string_view frame = text.substr(0, end);
        const auto data = frame.find("\ndata: ");
        EXPECT_TRUE(frame.starts_with("event: ") && data != std::string_view::npos) << frame;
        out.emplace_back(std::string(frame.substr(7, data - 7)), core::parse_json_or_throw(frame.substr(data + 7)));
        EXPECT_EQ(out.back().second["type"], out.back().first);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 2);
    }
    return out;
}

}  // namespace tarnlex::proxies::sse_test
