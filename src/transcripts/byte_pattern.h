#pragma once
// The search of raw transcript bytes for a short pattern whose every byte is a value under a mask:
// an ASCII text in any ASCII case, how a \u escape of some characters begins, or bytes as they
// are. 32 places at a time (16 without AVX2) are tested for three of the pattern's rarest bytes at
// once, and each place holding all three is compared whole: fewer would stop at every common
// letter, or at every escape of a text written in escapes. Two patterns can be looked for in one pass, which can
// count the line breaks on the way: a block is then read once for both and for its line numbers.
// A character outside ASCII is tested on its first two bytes only, which a pass can look for
// beside its two patterns without running out of registers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlex::transcripts {

class BytePattern {
public:
    // An ASCII text (lower-cased, not empty) in any ASCII case.
    static BytePattern folded(std::string_view lower);
    // Bytes (not empty) as they are.
    static BytePattern exact(std::string_view bytes);
    // One character outside ASCII as UTF-8, found by its first two bytes.
    static BytePattern character(std::string_view utf8);
    // A \u escape of one of the code units (not empty): each hex digit after the "u" is the same
    // for all of them (in either case) or, where all of theirs are 0-7, in the least aligned range
    // holding them; the pattern ends at the first digit that is neither.
    static BytePattern escape_start(const std::vector<char32_t>& units);
    // Any \u escape.
    static BytePattern escape();

    std::size_t size() const { return values_.size(); }
    // Tested on two bytes in a pass, not three: a character.
    bool light() const { return light_; }
    // The first place at or after `from` that holds the pattern; npos for none.
    std::size_t find(std::string_view text, std::size_t from) const {
        return find_if(text, from, [](std::size_t) { return true; });
    }
    // ...that `accept` takes too, called with each place that holds it: the search goes on where
    // it was instead of starting again, which costs much when most places are refused.
    template <typename Accept>
    std::size_t find_if(std::string_view text, std::size_t from, const Accept& accept) const {
        const BytePattern* self = this;
        return find_any_if({&self, 1}, text, from, [&](std::size_t, std::size_t at) { return accept(at); }, nullptr);
    }

    // How many patterns one pass looks for, and characters beside them: their probes then stay
    // in registers.
    static constexpr std::size_t kOnePass = 2;
    static constexpr std::size_t kLightOnePass = 2;
    // The first place at or after `from` where one of the patterns (at most kOnePass and
    // kLightOnePass characters) holds and `accept(k, at)` takes it for the k-th; npos for none.
    // `breaks` (when given) is set to the number of line breaks from `from` to that place (to the
    // end without one), counted in the same pass.
    template <typename Accept>
    static std::size_t find_any_if(std::span<const BytePattern* const> patterns, std::string_view text, std::size_t from,
                                   const Accept& accept, std::uint64_t* breaks) {
        return find_accepted(patterns, text, from, breaks, &accept, [](const void* a, std::size_t k, std::size_t at) {
            return (*static_cast<const Accept*>(a))(k, at);
        });
    }

private:
    using AcceptCall = bool (*)(const void* accept, std::size_t pattern, std::size_t at);
    static std::size_t find_accepted(std::span<const BytePattern* const> patterns, std::string_view text, std::size_t from,
                                     std::uint64_t* breaks, const void* accept, AcceptCall call);
    void add(char value, char mask, int rank);
    void choose_probes();

    std::string values_, masks_;  // a byte b matches byte i of the pattern when (b & masks_[i]) == values_[i]
    std::vector<int> ranks_;      // how rare each byte of the pattern is, the highest the rarest
    std::array<std::size_t, 3> probes_{};  // the offsets of the three rarest (repeated in a shorter pattern)
    bool light_ = false;
};

}  // namespace tarnlex::transcripts
