#pragma once
// The search of raw transcript bytes for a short pattern whose every byte is a value under a mask:
// an ASCII text in any ASCII case, or how a \u escape of some characters begins. 32 places at a
// time (16 without AVX2) are tested for three of the pattern's rarest bytes at once, and each
// place holding all three is compared whole: fewer would stop at every common letter, or at
// every escape of a text written in escapes.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlex::transcripts {

class BytePattern {
public:
    // An ASCII text (lower-cased, not empty) in any ASCII case.
    static BytePattern folded(std::string_view lower);
    // A \u escape whose code unit's high byte is `high` (its hex digits in either case). With
    // `next_digits`, a set of values 0-7 (one bit each), only those whose next digit lies in the
    // least aligned range holding them; 0 for any next digit.
    static BytePattern escape_start(unsigned high, unsigned next_digits);
    // Any \u escape.
    static BytePattern escape();

    std::size_t size() const { return values_.size(); }
    // The first place at or after `from` that holds the pattern; npos for none.
    std::size_t find(std::string_view text, std::size_t from) const {
        return find_if(text, from, [](std::size_t) { return true; });
    }
    // ...that `accept` takes too, called with each place that holds it: the search goes on where
    // it was instead of starting again, which costs much when most places are refused.
    template <typename Accept>
    std::size_t find_if(std::string_view text, std::size_t from, const Accept& accept) const {
        return find_accepted(text, from, &accept,
                             [](const void* a, std::size_t at) { return (*static_cast<const Accept*>(a))(at); });
    }

private:
    using AcceptCall = bool (*)(const void* accept, std::size_t at);
    std::size_t find_accepted(std::string_view text, std::size_t from, const void* accept, AcceptCall call) const;
    void add(char value, char mask, int rank);
    void choose_probes();

    std::string values_, masks_;  // a byte b matches byte i of the pattern when (b & masks_[i]) == values_[i]
    std::vector<int> ranks_;      // how rare each byte of the pattern is, the highest the rarest
    std::array<std::size_t, 3> probes_{};  // the offsets of the three rarest (repeated in a shorter pattern)
};

}  // namespace tarnlex::transcripts
