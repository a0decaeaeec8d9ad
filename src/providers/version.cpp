#include "providers/version.h"

#include "providers/limits.h"

namespace tarnlex::providers {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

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
    // Only a version token is a version: an error line holding a "." ("Error: bad.json") or a
    // coloured number must never be stored as one.
    std::string text = strip_terminal_codes(output);
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        std::string_view word = std::string_view(text).substr(start, i - start);
        if (word.size() > 1 && (word.front() == 'v' || word.front() == 'V') && is_digit(word[1])) word.remove_prefix(1);
        if (word.empty() || !is_digit(word.front()) || word.find('.') == std::string_view::npos) continue;
        while (!word.empty() && !is_digit(word.back()) && word.back() != '.') word.remove_suffix(1);
        // The first qualifying word decides, even when it is too long to be a version.
        if (word.size() > limits::kMaxVersionBytes) return std::nullopt;
        return std::string(word);
    }
    return std::nullopt;
}

std::string strip_terminal_codes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\x1b') {
            out.push_back(text[i]);
            continue;
        }
        // ESC [ parameters... final byte (0x40-0x7E); any other ESC sequence is two bytes long.
        if (i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
        } else {
            ++i;
        }
    }
    return out;
}

}  // namespace tarnlex::providers
