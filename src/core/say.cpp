#include "core/say.h"

namespace tarnlex::core {

std::string say(std::string_view, std::string_view zh, std::initializer_list<std::string_view> values) {
    std::string out;
    out.reserve(zh.size() + 32);
    auto value = values.begin();
    for (std::size_t i = 0; i < zh.size();) {
        const auto open = zh.find('{', i);
        const auto close = open == std::string_view::npos ? open : zh.find('}', open);
        if (close == std::string_view::npos) {
            out.append(zh.substr(i));
            break;
        }
        out.append(zh.substr(i, open - i));
        // A hole without a value stays as written, so a missing value shows rather than vanishes.
        if (value != values.end()) out.append(*value++);
        else out.append(zh.substr(open, close - open + 1));
        i = close + 1;
    }
    return out;
}

}  // namespace tarnlex::core
