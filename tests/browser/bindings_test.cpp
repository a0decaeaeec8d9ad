// What a page hands the bindings: a call or a record nested too deep or too large is dropped
// before anything copies it, and the process goes on.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "browser/limits.h"
#include "browser/tab_state.h"
#include "browser/views.h"

namespace tarnlex::browser {
namespace {

// A document nested `depth` deep in all: the object, then arrays inside its "args".
std::string call_of_depth(std::size_t depth) {
    return R"({"cmd":"x","args":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// A call of exactly n bytes, its "args" a long text.
std::string call_of_size(std::size_t n) {
    const std::string head = R"({"cmd":"x","args":")", tail = "\"}";
    return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

TEST(BrowserBindings, CallsAndRecordsAreBoundedInDepthAndSize) {
    struct Case {
        std::string name;
        std::string payload;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"depth 3", call_of_depth(3), true},
        {"depth 256", call_of_depth(256), true},
        {"depth 257", call_of_depth(257), false},
        {"depth 100,000", call_of_depth(100'000), false},
        {"1 MiB", call_of_size(limits::kBindingPayloadBytes), true},
        {"1 MiB and a byte", call_of_size(limits::kBindingPayloadBytes + 1), false},
        {"not JSON", "{\"cmd\":", false},
    };
    std::vector<nlohmann::json> calls;
    set_embed_call_handler([&](const std::string& label, const std::string& command, const nlohmann::json& args) {
        EXPECT_EQ(label, "embed-b");
        EXPECT_EQ(command, "x");
        calls.push_back(args);
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        calls.clear();
        embed_binding_called("embed-b", c.payload);
        EXPECT_EQ(calls.size(), c.taken ? 1u : 0u) << c.name;

        const auto label = fmt::format("embed-rec-{}", i);
        record_action(label, c.payload);
        auto state = find_cdp_state(label);
        EXPECT_EQ(state && state->recording.size() == 1, c.taken) << c.name;
    }
    set_embed_call_handler(nullptr);
}

}  // namespace
}  // namespace tarnlex::browser
