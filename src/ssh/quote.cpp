#include "ssh/quote.h"

namespace tarnlex::ssh {

std::string quote_remote_path(std::string_view path) {
    for (std::string_view prefix : {std::string_view("$HOME/"), std::string_view("~/")}) {
        if (path.starts_with(prefix)) return "\"$HOME\"/" + shell_quote(path.substr(prefix.size()));
    }
    if (path == "$HOME" || path == "~") return "\"$HOME\"";
    return shell_quote(path);
}

std::string quote_browsed_path(std::string_view path) {
    auto begin = path.find_first_not_of(" \t\r\n\f\v");
    path = begin == std::string_view::npos ? std::string_view() : path.substr(begin);
    path = path.substr(0, path.find_last_not_of(" \t\r\n\f\v") + 1);
    if (path.empty() || path == "~") return "\"$HOME\"";
    if (path.starts_with("~/")) return "\"$HOME\"/" + shell_quote(path.substr(2));
    return shell_quote(path);
}

}  // namespace tarnlex::ssh
