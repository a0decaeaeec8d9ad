#include "ssh/quote.h"

namespace tarnlex::ssh {

std::string shell_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

std::string quote_remote_path(std::string_view path) {
    for (std::string_view prefix : {std::string_view("$HOME/"), std::string_view("~/")}) {
        if (path.starts_with(prefix)) return "\"$HOME\"/" + shell_quote(path.substr(prefix.size()));
    }
    if (path == "$HOME" || path == "~") return "\"$HOME\"";
    return shell_quote(path);
}

}  // namespace tarnlex::ssh
