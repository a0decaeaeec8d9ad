/*
 * Decides whether a Node.js version lies in an npm range. Version text becomes a Partial, a
 * comparator becomes a Bound, and a set holds when the version is inside the bound of each of its
 * comparators. node_satisfies tries the sets joined by "||" in turn and stops at the first that
 * holds. Unreadable text travels up as an empty optional, kept apart from false so that it does
 * not count as a refusal.
 */
#include "providers/install/engines.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace tarnlex::providers::install {
namespace {

using Triple = std::array<unsigned long, 3>;

// "1", "1.2", "1.2.3", with "x", "X" or "*" for a missing part; pre-release and build dropped.
struct Partial {
    Triple v{0, 0, 0};
    int given = 0;  // parts that are numbers, counted from the left
};

std::optional<Partial> read_partial(std::string_view text) {
    if (!text.empty() && (text.front() == 'v' || text.front() == '=')) text.remove_prefix(1);
    // 22.0.0-rc.1 is therefore compared as 22.0.0.
    if (auto cut = text.find_first_of("-+"); cut != std::string_view::npos) text = text.substr(0, cut);
    Partial p;
    if (text.empty() || text == "*" || text == "x" || text == "X") return p;
    for (int i = 0; i < 3 && !text.empty(); ++i) {
        auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
        if (part == "x" || part == "X" || part == "*") break;
        unsigned long n = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        // The whole part must be a number that fits: "2b", or the empty part in "1..2", makes the
        // text unreadable.
        if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
        p.v[static_cast<std::size_t>(i)] = n;
        p.given = i + 1;
    }
    return p;
}

// The version just past every version a partial names ("1.2" → 1.3.0).
Triple next_after(const Partial& p) {
    Triple t = p.v;
    // "*" names every version, so the answer is the largest major there is: "<=*" then admits
    // ordinary versions and ">*" admits none.
    if (p.given == 0) return {~0UL, 0, 0};
    // The last given part goes up by one and the parts after it become zero: 1.2.3 gives 1.2.4,
    // and 1 gives 2.0.0.
    t[static_cast<std::size_t>(p.given - 1)] += 1;
    for (int i = p.given; i < 3; ++i) t[static_cast<std::size_t>(i)] = 0;
    return t;
}

// The low end is included unless low_open is set, the high end excluded unless high_closed is set.
// Without high there is no upper limit, so a default Bound admits every version.
struct Bound {
    Triple low{0, 0, 0};
    bool low_open = false;
    std::optional<Triple> high;
    bool high_closed = false;
};

// Triples compare part by part from the left as numbers, so 1.10.0 is above 1.9.9.
bool inside(const Triple& v, const Bound& b) {
    if (b.low_open ? !(v > b.low) : v < b.low) return false;
    if (b.high && (b.high_closed ? v > *b.high : !(v < *b.high))) return false;
    return true;
}

// One comparator as the bounds it puts on a version; none when it cannot be read.
std::optional<Bound> read_comparator(std::string_view c) {
    std::string_view op;
    // The two-character operators must come first: ">=22.1.0" would otherwise match ">", and as
    // read_partial strips a leading "=", 22.1.0 itself would be left out.
    for (std::string_view o : {">=", "<=", ">", "<", "=", "^", "~"})
        if (c.starts_with(o)) {
            op = o;
            break;
        }
    auto p = read_partial(c.substr(op.size()));
    if (!p) return std::nullopt;
    Bound b;
    if (op == ">=") b.low = p->v;
    else if (op == ">") {
        // ">1.2.3" only leaves out 1.2.3, while ">1.2" leaves out all of 1.2 and starts at 1.3.0.
        if (p->given == 3) b.low = p->v, b.low_open = true;
        else b.low = next_after(*p);
    } else if (op == "<") b.high = p->v;
    else if (op == "<=") {
        if (p->given == 3) b.high = p->v, b.high_closed = true;
        else b.high = next_after(*p);
    } else if (op == "^") {
        b.low = p->v;
        int keep = 1;
        // keep is how many leading parts must stay the same: ^1.2.3 ends below 2.0.0, ^0.2.3 below
        // 0.3.0 and ^0.0.3 below 0.0.4.
        if (p->v[0] == 0 && p->given >= 2) keep = p->v[1] == 0 && p->given == 3 ? 3 : 2;
        Partial head = *p;
        head.given = std::min(keep, std::max(p->given, 1));
        b.high = next_after(head);
    } else if (op == "~") {
        b.low = p->v;
        Partial head = *p;
        // ~1.2.3 and ~1.2 both end below 1.3.0, ~1 below 2.0.0.
        head.given = std::min(p->given, 2);
        b.high = next_after(head);
    } else {  // "=" or none: every version the partial names
        b.low = p->v;
        if (p->given == 3) b.high = p->v, b.high_closed = true;
        else if (p->given > 0) b.high = next_after(*p);
    }
    return b;
}

// Splits at spaces only. The pieces are views into s, so its text must outlive them.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// True, false, or none when a comparator of the set cannot be read.
std::optional<bool> set_holds(const Triple& v, std::string_view set) {
    auto w = words(set);
    // "1.2 - 2.3": from the first version to every version the second names.
    if (w.size() == 3 && w[1] == "-") {
        auto from = read_partial(w[0]);
        auto to = read_partial(w[2]);
        if (!from || !to) return std::nullopt;
        Bound b;
        b.low = from->v;
        // "1.2 - 2.3" ends below 2.4.0, while "1.2 - 2.3.4" still includes 2.3.4.
        if (to->given == 3) b.high = to->v, b.high_closed = true;
        else if (to->given > 0) b.high = next_after(*to);
        return inside(v, b);
    }
    // An operator written apart from its version (">= 22") belongs to it.
    std::vector<std::string> joined;
    for (std::size_t i = 0; i < w.size(); ++i) {
        std::string c(w[i]);
        // The wildcards are in the list so that a lone "*" is not glued to the next word. The ++i
        // skips the word just taken.
        if (c.find_first_of("0123456789xX*") == std::string::npos && i + 1 < w.size()) c += w[++i];
        joined.push_back(std::move(c));
    }
    // An empty set has no comparator to fail and holds for every version. The first failing bound
    // ends the loop, so an unreadable comparator after it is not looked at.
    for (const auto& c : joined) {
        auto b = read_comparator(c);
        if (!b) return std::nullopt;
        if (!inside(v, *b)) return false;
    }
    return true;
}

}  // namespace

bool node_satisfies(std::string_view version, std::string_view range) {
    auto have = read_partial(version);
    if (!have || have->given == 0) return true;
    std::size_t start = 0;
    bool any_readable = false;
    for (;;) {
        auto bar = range.find("||", start);
        auto holds = set_holds(have->v, range.substr(start, bar == std::string_view::npos ? bar : bar - start));
        if (holds && *holds) return true;
        if (holds) any_readable = true;
        if (bar == std::string_view::npos) break;
        start = bar + 2;
    }
    // Refusing takes at least one set that was read and did not hold; if none could be read, the
    // answer is true.
    return !any_readable;
}

std::optional<unsigned> first_major(std::string_view range) {
    auto at = range.find_first_of("0123456789");
    if (at == std::string_view::npos) return std::nullopt;
    unsigned n = 0;
    auto [end, ec] = std::from_chars(range.data() + at, range.data() + range.size(), n);
    // The scan starts on a digit and stops at the first other character, so an error here means
    // the number does not fit.
    if (ec != std::errc()) return std::nullopt;
    return n;
}

}  // namespace tarnlex::providers::install
