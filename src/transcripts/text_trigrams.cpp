#include "transcripts/text_trigrams.h"

#include <bit>

#include "transcripts/limits.h"

namespace tarnlex::transcripts {

namespace {

constexpr std::uint32_t kRuns = 1u << 24;

std::uint32_t run_at(std::string_view text, std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + 1])) << 8 |
           static_cast<unsigned char>(text[i + 2]);
}

// Each run of the text once it is lower-cased; the text is no longer than it was.
template <class Each>
void each_run(std::string_view lower_text, Each each) {
    for (std::size_t i = 0; i + 3 <= lower_text.size(); ++i) each(run_at(lower_text, i));
}

}  // namespace

TextTrigrams::TextTrigrams(unsigned log2_bits, std::vector<std::uint64_t> words)
    : log2_bits_(log2_bits), words_(std::move(words)) {
    // A set whose bits do not fit what it says of them holds every run rather than read outside.
    if (log2_bits_ < 6 || log2_bits_ > limits::kTrigramMaxLog2Bits || words_.size() != (std::size_t{1} << log2_bits_) / 64) {
        log2_bits_ = 0;
        words_.clear();
    }
}

std::size_t TextTrigrams::slot(std::uint32_t run) const {
    // Fibonacci hashing: neighbouring runs (one letter apart) land far apart.
    return static_cast<std::size_t>((run * 2654435761u) >> (32 - log2_bits_));
}

bool TextTrigrams::has(std::uint32_t run) const {
    const std::size_t at = slot(run);
    return (words_[at / 64] >> (at % 64) & 1) != 0;
}

bool TextTrigrams::may_hold(std::string_view lower_query) const {
    if (log2_bits_ == 0) return true;
    for (std::size_t i = 0; i + 3 <= lower_query.size(); ++i)
        if (!has(run_at(lower_query, i))) return false;
    return true;
}

void TextTrigrams::add(std::string_view lower_text) {
    if (log2_bits_ == 0) return;
    each_run(lower_text, [&](std::uint32_t run) {
        const std::size_t at = slot(run);
        words_[at / 64] |= std::uint64_t{1} << (at % 64);
    });
}

bool TextTrigrams::crowded() const {
    if (log2_bits_ == 0) return false;
    std::size_t set = 0;
    for (const auto word : words_) set += static_cast<std::size_t>(std::popcount(word));
    return set * limits::kTrigramCrowdedShare > (std::size_t{1} << log2_bits_);
}

TextTrigrams::Builder::Builder() : seen_(kRuns / 64) {}

bool TextTrigrams::Builder::too_many() const {
    return runs_.size() * limits::kTrigramBitsPerRun > (std::size_t{1} << limits::kTrigramMaxLog2Bits);
}

void TextTrigrams::Builder::add(std::string_view lower_text) {
    // Past the most a summary keeps, the set will hold every run: the rest need not be collected.
    if (too_many()) return;
    each_run(lower_text, [&](std::uint32_t run) {
        auto& word = seen_[run / 64];
        const std::uint64_t bit = std::uint64_t{1} << (run % 64);
        if ((word & bit) || too_many()) return;
        word |= bit;
        runs_.push_back(run);
    });
}

TextTrigrams TextTrigrams::Builder::take() {
    const std::size_t wanted = runs_.size() * limits::kTrigramBitsPerRun;
    const auto clear = [&] {
        for (const auto run : runs_) seen_[run / 64] = 0;
        runs_.clear();
    };
    if (too_many()) {
        clear();
        return {};
    }
    unsigned log2_bits = limits::kTrigramMinLog2Bits;
    while ((std::size_t{1} << log2_bits) < wanted) ++log2_bits;
    TextTrigrams set(log2_bits, std::vector<std::uint64_t>((std::size_t{1} << log2_bits) / 64));
    for (const auto run : runs_) {
        const std::size_t at = set.slot(run);
        set.words_[at / 64] |= std::uint64_t{1} << (at % 64);
    }
    clear();
    return set;
}

}  // namespace tarnlex::transcripts
