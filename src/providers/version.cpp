#include "providers/version.h"

#include "providers/limits.h"

namespace tarnlex::providers {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string trim(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

std::string extract_version_token(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        std::string_view word = text.substr(start, i - start);
        if (word.empty() || !is_digit(word.front()) || word.find('.') == std::string_view::npos) continue;
        while (!word.empty() && !is_digit(word.back()) && word.back() != '.') word.remove_suffix(1);
        return std::string(word);
    }
    return std::string(text);
}

std::optional<std::string> parse_version(std::string_view output) {
    std::string token = extract_version_token(output);
    if (token.size() > limits::kMaxVersionBytes) return std::nullopt;
    if (token == output && output.find('.') == std::string_view::npos) return std::nullopt;
    return token;
}

}  // namespace tarnlex::providers
