#pragma once
// Which runs of three bytes a transcript's message texts hold once lower-cased, as a bit set of
// their hashes: a query holding a run the set lacks cannot be in any of those texts, so the
// search need not read the transcript. A set never lacks a run its texts hold; a hash shared by
// two runs only lets a transcript be read in vain.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarnlex::transcripts {

class TextTrigrams {
public:
    // A set that holds every run (it rules nothing out).
    TextTrigrams() = default;
    // Bits as stored, 2^log2_bits of them; 0 bits hold every run.
    TextTrigrams(unsigned log2_bits, std::vector<std::uint64_t> words);

    // Whether some text the set was made of may hold `lower_query` (lower-cased as the search
    // does); always for a query shorter than three bytes.
    bool may_hold(std::string_view lower_query) const;
    // Adds the runs of one more text, lower-cased as the search folds it, into the same bits.
    void add(std::string_view lower_text);
    // Whether so many bits are set that a rebuild with more of them would rule out more.
    bool crowded() const;

    unsigned log2_bits() const { return log2_bits_; }
    std::span<const std::uint64_t> words() const { return words_; }

    class Builder;

private:
    bool has(std::uint32_t run) const;
    std::size_t slot(std::uint32_t run) const;

    unsigned log2_bits_ = 0;
    std::vector<std::uint64_t> words_;
};

// Collects the exact runs of a transcript's texts, then sizes the bits for them.
class TextTrigrams::Builder {
public:
    Builder();
    void add(std::string_view lower_text);
    // Bits enough for the runs met, or a set holding every run when they are too many to be
    // worth keeping; the builder starts again empty (its 2 MiB are kept for the next transcript).
    TextTrigrams take();

private:
    bool too_many() const;

    std::vector<std::uint64_t> seen_;  // one bit for each of the 2^24 runs
    std::vector<std::uint32_t> runs_;  // the runs met, each once
};

}  // namespace tarnlex::transcripts
