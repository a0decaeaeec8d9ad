/*
 * Compiles glob text into a list of tokens and matches whole texts against it, then builds URL
 * matching on top by cutting a URL into six parts with one glob for each. Patterns and the URLs
 * tested against them pass through the same split_url, so scheme and host are lowercased on both
 * sides. Parsing comes first and reports a bad pattern as an error; matching afterwards only reads
 * the tokens.
 */
#include "shell/access_glob.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>

#include "core/text.h"

namespace tarnlex::shell {

Fallible<Glob> Glob::parse(std::string_view pattern) {
    Glob g;
    g.text_ = std::string(pattern);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '*') {
            // Consecutive stars are one run.
            if (g.tokens_.empty() || g.tokens_.back().kind != Kind::AnyRun) g.tokens_.push_back({Kind::AnyRun});
        } else if (c == '?') {
            g.tokens_.push_back({Kind::AnyOne});
        } else if (c == '\\' && i + 1 < pattern.size()) {
            // The next character is taken as it stands, so "\*" is a plain star. A "\" at the very
            // end has nothing to escape and falls through to the literal branch.
            g.tokens_.push_back({Kind::Literal, false, pattern[++i]});
        } else if (c == '[') {
            Token t{Kind::Class};
            std::size_t j = i + 1;
            if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) t.negated = true, ++j;
            // A "]" first in the class is one of its characters.
            bool first = true;
            for (; j < pattern.size() && (first || pattern[j] != ']'); ++j, first = false) {
                auto lo = static_cast<unsigned char>(pattern[j]);
                // A "-" makes a range only when an end other than the closing "]" follows: "[a-c]"
                // stores (97, 99), while "[a-]" stores "a" and "-" as two single characters.
                if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
                    auto hi = static_cast<unsigned char>(pattern[j + 2]);
                    if (hi < lo)
                        return std::unexpected(
                            AppError::invalid_input(fmt::format("glob 的字符范围颠倒: {}", pattern)).display());
                    t.ranges.emplace_back(lo, hi);
                    j += 2;
                } else {
                    t.ranges.emplace_back(lo, lo);
                }
            }
            if (j >= pattern.size())
                return std::unexpected(AppError::invalid_input(fmt::format("glob 的字符类未闭合: {}", pattern)).display());
            g.tokens_.push_back(std::move(t));
            // j stands on the closing "]", and the loop's ++i steps past it.
            i = j;
        } else {
            g.tokens_.push_back({Kind::Literal, false, c});
        }
    }
    return g;
}

bool Glob::token_matches(const Token& t, char c) const {
    switch (t.kind) {
        case Kind::Literal: return t.literal == c;
        case Kind::AnyOne: return true;
        case Kind::Class: {
            // Ranges hold unsigned bytes, so c is converted too; where char is signed, a byte
            // above 127 would otherwise compare as negative.
            auto u = static_cast<unsigned char>(c);
            bool in = std::any_of(t.ranges.begin(), t.ranges.end(), [u](auto& r) { return u >= r.first && u <= r.second; });
            return in != t.negated;
        }
        case Kind::AnyRun: return false;
    }
    return false;
}

bool Glob::matches(std::string_view text) const {
    // Greedy with one back-track point: the last star seen takes one more character on a miss.
    std::size_t ti = 0, pi = 0, star = std::string::npos, mark = 0;
    while (ti < text.size()) {
        if (pi < tokens_.size() && tokens_[pi].kind == Kind::AnyRun) {
            star = pi++;
            mark = ti;
        } else if (pi < tokens_.size() && token_matches(tokens_[pi], text[ti])) {
            ++pi, ++ti;
        } else if (star != std::string::npos) {
            // Restarts just after the star, which has now taken one more character. With "*ab" on
            // "aab" the first try matches "a" and misses on the second "a"; mark goes from 0 to 1
            // and "ab" matches the rest.
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < tokens_.size() && tokens_[pi].kind == Kind::AnyRun) ++pi;
    return pi == tokens_.size();
}

namespace {

struct UrlPieces {
    std::string scheme, host, port, path, query, fragment;
    bool has_port = false, has_path = false, has_query = false, has_fragment = false;
};

// Splits "<scheme>:[//<authority>]<path>[?query][#fragment]"; the authority's user part is dropped.
std::optional<UrlPieces> split_url(std::string_view url) {
    UrlPieces p;
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    p.scheme = core::ascii_lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        p.fragment = std::string(rest.substr(hash + 1)), p.has_fragment = true;
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        p.query = std::string(rest.substr(q + 1)), p.has_query = true;
        rest = rest.substr(0, q);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        // The port follows the last colon outside an IPv6 literal's brackets.
        auto close = authority.rfind(']');
        auto port = authority.rfind(':');
        // "[::1]:80" has its last colon after the "]" and yields port 80; in "[::1]" the last
        // colon is inside the brackets and stays in the host.
        if (port != std::string_view::npos && (close == std::string_view::npos || port > close)) {
            p.port = std::string(authority.substr(port + 1)), p.has_port = true;
            authority = authority.substr(0, port);
        }
        p.host = core::ascii_lower(authority);
    }
    p.path = std::string(rest);
    p.has_path = !rest.empty();
    return p;
}

// URL patterns know only the `*` wildcard: every other glob character is literal ("[::1]").
std::string star_only(std::string_view text) {
    std::string out;
    for (char c : text) {
        // "[::1]" becomes "\[::1\]"; with no "[" left to open a class, Glob::parse cannot fail on
        // the result.
        if (c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string_view default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    return {};
}

}  // namespace

Fallible<UrlPattern> UrlPattern::parse(std::string_view pattern) {
    auto bad = [&] { return std::unexpected(AppError::invalid_input(fmt::format("URL 模式无效: {}", pattern)).display()); };
    if (pattern.find("://") == std::string_view::npos) return bad();
    auto pieces = split_url(pattern);
    if (!pieces || pieces->host.empty()) return bad();
    UrlPattern u;
    u.text_ = std::string(pattern);
    // An unwritten part becomes "*", which accepts an empty part as well.
    auto glob = [](std::string_view text, bool written) { return Glob::parse(written ? star_only(text) : "*"); };
    u.scheme_ = TRY(glob(pieces->scheme, true));
    u.host_ = TRY(glob(pieces->host, true));
    u.port_ = TRY(glob(pieces->port, pieces->has_port));
    u.path_ = TRY(glob(pieces->path, pieces->has_path && pieces->path != "/"));
    u.query_ = TRY(glob(pieces->query, pieces->has_query && !pieces->query.empty()));
    u.fragment_ = TRY(glob(pieces->fragment, pieces->has_fragment && !pieces->fragment.empty()));
    return u;
}

bool UrlPattern::matches(std::string_view url) const {
    auto p = split_url(url);
    if (!p) return false;
    if (p->port == default_port(p->scheme)) p->port.clear();
    return scheme_.matches(p->scheme) && host_.matches(p->host) && port_.matches(p->port) && path_.matches(p->path) &&
           query_.matches(p->query) && fragment_.matches(p->fragment);
}

}  // namespace tarnlex::shell
