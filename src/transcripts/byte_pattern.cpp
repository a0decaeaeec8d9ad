#include "transcripts/byte_pattern.h"

#include <algorithm>
#include <bit>
#include <immintrin.h>
#include <numeric>

namespace tarnlex::transcripts {
namespace {

constexpr char kAllBits = static_cast<char>(0xFF);
constexpr char kCaseless = static_cast<char>(0xDF);  // an ASCII letter without its case bit

// A lower-case hex digit as the pattern holds it: a letter in either case.
void hex_digit_in_either_case(unsigned value, char& byte, char& mask) {
    const char digit = "0123456789abcdef"[value & 0xF];
    byte = digit >= 'a' ? static_cast<char>(digit - 'a' + 'A') : digit;
    mask = digit >= 'a' ? kCaseless : kAllBits;
}

// What a search loop needs of a pattern, as values it keeps in registers: a call of `accept` then
// does not make it read them again.
struct Probes {
    const char* values;
    const char* masks;
    std::size_t size;
    std::size_t at[3];
};

bool holds_at(const Probes& p, const char* at) {
    for (std::size_t j = 0; j < p.size; ++j)
        if ((at[j] & p.masks[j]) != p.values[j]) return false;
    return true;
}

// Each of the 16 or 32 bytes from `at` that, masked, is the value: all bits set for such a byte.
__m128i probe_sse2(const char* at, __m128i mask, __m128i value) {
    return _mm_cmpeq_epi8(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), mask), value);
}

[[gnu::target("avx2")]] __m256i probe_avx2(const char* at, __m256i mask, __m256i value) {
    return _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), mask), value);
}

// The first place from `from` on, before `starts`, that holds the pattern and that `accept` takes,
// looking at 16 or 32 places at a time; npos for none. `from` is left at the first place not
// looked at (fewer than a vector's width before `starts`), where the caller goes on one at a time.
template <typename Accept>
std::size_t find_sse2(const Probes p, const char* const begin, std::size_t& from, const std::size_t starts,
                      const Accept& accept) {
    const __m128i mask0 = _mm_set1_epi8(p.masks[p.at[0]]), value0 = _mm_set1_epi8(p.values[p.at[0]]);
    const __m128i mask1 = _mm_set1_epi8(p.masks[p.at[1]]), value1 = _mm_set1_epi8(p.values[p.at[1]]);
    const __m128i mask2 = _mm_set1_epi8(p.masks[p.at[2]]), value2 = _mm_set1_epi8(p.values[p.at[2]]);
    const char *const at0 = begin + p.at[0], *const at1 = begin + p.at[1], *const at2 = begin + p.at[2];
    std::size_t at = from;
    for (;;) {
        unsigned all = 0;
        // The places holding the probes, with nothing else in the loop: a call there would make it
        // reload what it compares with.
        for (; at + 16 <= starts; at += 16) {
            const __m128i first_two = _mm_and_si128(probe_sse2(at0 + at, mask0, value0), probe_sse2(at1 + at, mask1, value1));
            const __m128i hits = _mm_and_si128(first_two, probe_sse2(at2 + at, mask2, value2));
            all = static_cast<unsigned>(_mm_movemask_epi8(hits));
            if (all) break;
        }
        if (!all) break;
        for (; all; all &= all - 1) {
            const std::size_t start = at + static_cast<std::size_t>(std::countr_zero(all));
            if (holds_at(p, begin + start) && accept(start)) return start;
        }
        at += 16;
    }
    from = at;
    return std::string_view::npos;
}

template <typename Accept>
[[gnu::target("avx2")]] std::size_t find_avx2(const Probes p, const char* const begin, std::size_t& from,
                                              const std::size_t starts, const Accept& accept) {
    const __m256i mask0 = _mm256_set1_epi8(p.masks[p.at[0]]), value0 = _mm256_set1_epi8(p.values[p.at[0]]);
    const __m256i mask1 = _mm256_set1_epi8(p.masks[p.at[1]]), value1 = _mm256_set1_epi8(p.values[p.at[1]]);
    const __m256i mask2 = _mm256_set1_epi8(p.masks[p.at[2]]), value2 = _mm256_set1_epi8(p.values[p.at[2]]);
    const char *const at0 = begin + p.at[0], *const at1 = begin + p.at[1], *const at2 = begin + p.at[2];
    std::size_t at = from;
    for (;;) {
        unsigned all = 0;
        for (; at + 32 <= starts; at += 32) {
            const __m256i first_two = _mm256_and_si256(probe_avx2(at0 + at, mask0, value0), probe_avx2(at1 + at, mask1, value1));
            const __m256i hits = _mm256_and_si256(first_two, probe_avx2(at2 + at, mask2, value2));
            all = static_cast<unsigned>(_mm256_movemask_epi8(hits));
            if (all) break;
        }
        if (!all) break;
        for (; all; all &= all - 1) {
            const std::size_t start = at + static_cast<std::size_t>(std::countr_zero(all));
            if (holds_at(p, begin + start) && accept(start)) return start;
        }
        at += 32;
    }
    from = at;
    return std::string_view::npos;
}

}  // namespace

BytePattern BytePattern::folded(std::string_view lower) {
    // English letters from the most to the least frequent; anything else counts as rarer still.
    constexpr std::string_view kByFrequency = " etaoinshrdlcumwfgypbvkjxqz";
    BytePattern pattern;
    for (char c : lower) {
        const auto rank = static_cast<int>(std::min(kByFrequency.find(c), kByFrequency.size()));
        if (c >= 'a' && c <= 'z') pattern.add(static_cast<char>(c - 'a' + 'A'), kCaseless, rank);
        else pattern.add(c, kAllBits, rank);
    }
    pattern.choose_probes();
    return pattern;
}

BytePattern BytePattern::escape_start(unsigned high, unsigned next_digits) {
    // The next digit and the backslash are the rarest in text (digits abound in ids and times),
    // then the later hex digit, which differs more between escapes than the first.
    BytePattern pattern;
    pattern.add('\\', kAllBits, 3);
    pattern.add('u', kAllBits, 0);
    char byte = 0, mask = 0;
    hex_digit_in_either_case(high >> 4, byte, mask);
    pattern.add(byte, mask, 1);
    hex_digit_in_either_case(high, byte, mask);
    pattern.add(byte, mask, 2);
    if (next_digits) {
        // The digits 0-7 share their high bits ("0" is 0x30): the range is the low bits let go.
        const int low = std::countr_zero(next_digits), high_digit = 31 - std::countl_zero(next_digits);
        int free_bits = 0;
        while ((low >> free_bits) != (high_digit >> free_bits)) ++free_bits;
        const auto range_mask = static_cast<char>(0xFF << free_bits);
        pattern.add(static_cast<char>(('0' + low) & range_mask), range_mask, 4);
    }
    pattern.choose_probes();
    return pattern;
}

BytePattern BytePattern::escape() {
    BytePattern pattern;
    pattern.add('\\', kAllBits, 1);
    pattern.add('u', kAllBits, 0);
    pattern.choose_probes();
    return pattern;
}

void BytePattern::add(char value, char mask, int rank) {
    values_ += value;
    masks_ += mask;
    ranks_.push_back(rank);
}

void BytePattern::choose_probes() {
    std::vector<std::size_t> order(values_.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ranks_[a] > ranks_[b]; });
    for (std::size_t k = 0; k < probes_.size(); ++k) probes_[k] = order[std::min(k, order.size() - 1)];
}

std::size_t BytePattern::find_accepted(std::string_view text, std::size_t from, const void* accept, AcceptCall call) const {
    const std::size_t m = values_.size();
    if (text.size() < m || from > text.size() - m) return std::string_view::npos;
    static const bool avx2 = __builtin_cpu_supports("avx2");
    const Probes probes{values_.data(), masks_.data(), m, {probes_[0], probes_[1], probes_[2]}};
    auto accepts = [&](std::size_t at) { return call(accept, at); };
    const std::size_t starts = text.size() - m + 1;  // the places a match may begin
    std::size_t at = from;
    const std::size_t found =
        avx2 ? find_avx2(probes, text.data(), at, starts, accepts) : find_sse2(probes, text.data(), at, starts, accepts);
    if (found != std::string_view::npos) return found;
    for (; at < starts; ++at)
        if (holds_at(probes, text.data() + at) && accepts(at)) return at;
    return std::string_view::npos;
}

}  // namespace tarnlex::transcripts
