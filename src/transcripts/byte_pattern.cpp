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

// ...that is the value itself.
__m128i bytes_sse2(const char* at, __m128i value) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), value);
}

[[gnu::target("avx2")]] __m256i bytes_avx2(const char* at, __m256i value) {
    return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), value);
}

// The sum of the bytes of per-byte counters.
std::uint64_t byte_sum_sse2(__m128i counts) {
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}

[[gnu::target("avx2")]] std::uint64_t byte_sum_avx2(__m256i counts) {
    const __m256i sums = _mm256_sad_epu8(counts, _mm256_setzero_si256());
    return byte_sum_sse2(_mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1)));
}

// A per-byte counter of line breaks holds at most this many before it is added up.
constexpr std::size_t kCounterRuns = 255;

// The first place from `from` on, before `starts`, that holds one of the K patterns or of the L
// characters after them and that `accept` takes, looking at 16 or 32 places at a time; npos for
// none. `from` is left at the first place not looked at (fewer than a vector's width before
// `starts`), where the caller goes on one at a time; with Count, `breaks` gains the line breaks
// before the place found, or before `from` without one. The loops over the patterns are unrolled, so that what they compare with stays in
// registers; a character's two bytes need no masks.
template <std::size_t K, std::size_t L, bool Count, typename Accept>
std::size_t find_sse2(const std::array<Probes, K + L>& p, const char* const begin, std::size_t& from, const std::size_t starts,
                      const Accept& accept, std::uint64_t& breaks) {
    __m128i mask[K + (K == 0)][3], value[K + L][3];
    const char* at_probe[K + L][3];
    #pragma GCC unroll 4
    for (std::size_t k = 0; k < K + L; ++k)
        #pragma GCC unroll 4
        for (std::size_t j = 0; j < 3; ++j) {
            if (k < K) mask[k][j] = _mm_set1_epi8(p[k].masks[p[k].at[j]]);
            value[k][j] = _mm_set1_epi8(p[k].values[p[k].at[j]]);
            at_probe[k][j] = begin + p[k].at[j];
        }
    const __m128i newline = _mm_set1_epi8('\n');
    std::size_t at = from;
    for (;;) {
        unsigned all = 0, hits[K + L] = {};
        __m128i lines = _mm_setzero_si128();
        std::size_t runs = 0;
        // The places holding the probes, with nothing else in the loop: a call there would make it
        // reload what it compares with.
        for (; at + 16 <= starts; at += 16) {
            if constexpr (Count) {
                lines = _mm_sub_epi8(lines, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(begin + at)), newline));
                if (++runs == kCounterRuns) {
                    breaks += byte_sum_sse2(lines);
                    lines = _mm_setzero_si128();
                    runs = 0;
                }
            }
            __m128i found[K + L], any = _mm_setzero_si128();
            #pragma GCC unroll 4
            for (std::size_t k = 0; k < K; ++k) {
                const __m128i first_two = _mm_and_si128(probe_sse2(at_probe[k][0] + at, mask[k][0], value[k][0]),
                                                        probe_sse2(at_probe[k][1] + at, mask[k][1], value[k][1]));
                found[k] = _mm_and_si128(first_two, probe_sse2(at_probe[k][2] + at, mask[k][2], value[k][2]));
                any = _mm_or_si128(any, found[k]);
            }
            #pragma GCC unroll 4
            for (std::size_t k = K; k < K + L; ++k) {
                found[k] = _mm_and_si128(bytes_sse2(at_probe[k][0] + at, value[k][0]), bytes_sse2(at_probe[k][1] + at, value[k][1]));
                any = _mm_or_si128(any, found[k]);
            }
            all = static_cast<unsigned>(_mm_movemask_epi8(any));
            if (all) {
                #pragma GCC unroll 4
                for (std::size_t k = 0; k < K + L; ++k) hits[k] = static_cast<unsigned>(_mm_movemask_epi8(found[k]));
                break;
            }
        }
        if constexpr (Count) breaks += byte_sum_sse2(lines);
        if (!all) break;
        for (; all; all &= all - 1) {
            const auto bit = static_cast<unsigned>(std::countr_zero(all));
            #pragma GCC unroll 4
            for (std::size_t k = 0; k < K + L; ++k)
                if (hits[k] >> bit & 1u && holds_at(p[k], begin + at + bit) && accept(k, at + bit)) {
                    // The breaks of these 16 bytes are counted: those from the place on are not before it.
                    if constexpr (Count)
                        breaks -= static_cast<unsigned>(std::popcount(static_cast<unsigned>(_mm_movemask_epi8(bytes_sse2(begin + at, newline))) >> bit));
                    return at + bit;
                }
        }
        at += 16;
    }
    from = at;
    return std::string_view::npos;
}

template <std::size_t K, std::size_t L, bool Count, typename Accept>
[[gnu::target("avx2")]] std::size_t find_avx2(const std::array<Probes, K + L>& p, const char* const begin, std::size_t& from,
                                              const std::size_t starts, const Accept& accept, std::uint64_t& breaks) {
    __m256i mask[K + (K == 0)][3], value[K + L][3];
    const char* at_probe[K + L][3];
    #pragma GCC unroll 4
    for (std::size_t k = 0; k < K + L; ++k)
        #pragma GCC unroll 4
        for (std::size_t j = 0; j < 3; ++j) {
            if (k < K) mask[k][j] = _mm256_set1_epi8(p[k].masks[p[k].at[j]]);
            value[k][j] = _mm256_set1_epi8(p[k].values[p[k].at[j]]);
            at_probe[k][j] = begin + p[k].at[j];
        }
    const __m256i newline = _mm256_set1_epi8('\n');
    std::size_t at = from;
    for (;;) {
        unsigned all = 0, hits[K + L] = {};
        __m256i lines = _mm256_setzero_si256();
        std::size_t runs = 0;
        for (; at + 32 <= starts; at += 32) {
            if constexpr (Count) {
                lines = _mm256_sub_epi8(lines, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(begin + at)), newline));
                if (++runs == kCounterRuns) {
                    breaks += byte_sum_avx2(lines);
                    lines = _mm256_setzero_si256();
                    runs = 0;
                }
            }
            __m256i found[K + L], any = _mm256_setzero_si256();
            #pragma GCC unroll 4
            for (std::size_t k = 0; k < K; ++k) {
                const __m256i first_two = _mm256_and_si256(probe_avx2(at_probe[k][0] + at, mask[k][0], value[k][0]),
                                                           probe_avx2(at_probe[k][1] + at, mask[k][1], value[k][1]));
                found[k] = _mm256_and_si256(first_two, probe_avx2(at_probe[k][2] + at, mask[k][2], value[k][2]));
                any = _mm256_or_si256(any, found[k]);
            }
            #pragma GCC unroll 4
            for (std::size_t k = K; k < K + L; ++k) {
                found[k] = _mm256_and_si256(bytes_avx2(at_probe[k][0] + at, value[k][0]), bytes_avx2(at_probe[k][1] + at, value[k][1]));
                any = _mm256_or_si256(any, found[k]);
            }
            all = static_cast<unsigned>(_mm256_movemask_epi8(any));
            if (all) {
                #pragma GCC unroll 4
                for (std::size_t k = 0; k < K + L; ++k) hits[k] = static_cast<unsigned>(_mm256_movemask_epi8(found[k]));
                break;
            }
        }
        if constexpr (Count) breaks += byte_sum_avx2(lines);
        if (!all) break;
        for (; all; all &= all - 1) {
            const auto bit = static_cast<unsigned>(std::countr_zero(all));
            #pragma GCC unroll 4
            for (std::size_t k = 0; k < K + L; ++k)
                if (hits[k] >> bit & 1u && holds_at(p[k], begin + at + bit) && accept(k, at + bit)) {
                    if constexpr (Count)
                        breaks -= static_cast<unsigned>(std::popcount(static_cast<unsigned>(_mm256_movemask_epi8(bytes_avx2(begin + at, newline))) >> bit));
                    return at + bit;
                }
        }
        at += 32;
    }
    from = at;
    return std::string_view::npos;
}

// The search of the K patterns and L characters, from the vector loop to the last places one at a time.
template <std::size_t K, std::size_t L, bool Count, typename Accept>
std::size_t find_patterns(const std::array<Probes, K + L>& p, std::string_view text, std::size_t from, const Accept& accept,
                          std::uint64_t& breaks) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    std::size_t longest = 0, starts[K + L];  // per pattern, the places a match may begin
    for (std::size_t k = 0; k < K + L; ++k) {
        longest = std::max(longest, p[k].size);
        starts[k] = text.size() < p[k].size ? 0 : text.size() - p[k].size + 1;
    }
    std::size_t at = from;
    if (text.size() >= longest) {
        const std::size_t all_start = text.size() - longest + 1;
        const std::size_t found = avx2 ? find_avx2<K, L, Count>(p, text.data(), at, all_start, accept, breaks)
                                       : find_sse2<K, L, Count>(p, text.data(), at, all_start, accept, breaks);
        if (found != std::string_view::npos) return found;
    }
    for (; at < text.size(); ++at) {
        for (std::size_t k = 0; k < K + L; ++k)
            if (at < starts[k] && holds_at(p[k], text.data() + at) && accept(k, at)) return at;
        if constexpr (Count) breaks += text[at] == '\n';
    }
    return std::string_view::npos;
}

// How rare a byte is in text: English letters (in either case) from the most to the least
// frequent; anything else counts as rarer still.
int text_rank(char c) {
    constexpr std::string_view kByFrequency = " etaoinshrdlcumwfgypbvkjxqz";
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return static_cast<int>(std::min(kByFrequency.find(lower), kByFrequency.size()));
}

}  // namespace

BytePattern BytePattern::folded(std::string_view lower) {
    BytePattern pattern;
    for (char c : lower) {
        if (c >= 'a' && c <= 'z') pattern.add(static_cast<char>(c - 'a' + 'A'), kCaseless, text_rank(c));
        else pattern.add(c, kAllBits, text_rank(c));
    }
    pattern.choose_probes();
    return pattern;
}

BytePattern BytePattern::exact(std::string_view bytes) {
    BytePattern pattern;
    for (char c : bytes) pattern.add(c, kAllBits, text_rank(c));
    pattern.choose_probes();
    return pattern;
}

BytePattern BytePattern::character(std::string_view utf8) {
    BytePattern pattern = exact(utf8);
    pattern.probes_ = {0, 1, 1};
    pattern.light_ = true;
    return pattern;
}

BytePattern BytePattern::escape_start(const std::vector<char32_t>& units) {
    // The third digit and the backslash are the rarest in text (digits abound in ids and times),
    // then the second, which differs more between escapes than the first.
    constexpr std::array<int, 3> kDigitRanks = {1, 2, 4};
    BytePattern pattern;
    pattern.add('\\', kAllBits, 3);
    pattern.add('u', kAllBits, 0);
    for (std::size_t digit = 0; digit < kDigitRanks.size(); ++digit) {
        unsigned values = 0;  // a bit each
        for (char32_t unit : units) values |= 1u << (unit >> (12 - 4 * digit) & 0xF);
        const int low = std::countr_zero(values), high = 31 - std::countl_zero(values);
        char byte = 0, mask = 0;
        if (low == high) {
            hex_digit_in_either_case(static_cast<unsigned>(low), byte, mask);
        } else if (high < 8) {
            // The digits 0-7 share their high bits ("0" is 0x30): the range is the low bits let go.
            int free_bits = 0;
            while ((low >> free_bits) != (high >> free_bits)) ++free_bits;
            mask = static_cast<char>(0xFF << free_bits);
            byte = static_cast<char>(('0' + low) & mask);
        } else {
            break;
        }
        pattern.add(byte, mask, kDigitRanks[digit]);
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

std::size_t BytePattern::find_accepted(std::span<const BytePattern* const> patterns, std::string_view text,
                                       std::size_t from, std::uint64_t* breaks, const void* accept, AcceptCall call) {
    auto probes = [](const BytePattern& b) {
        return Probes{b.values_.data(), b.masks_.data(), b.values_.size(), {b.probes_[0], b.probes_[1], b.probes_[2]}};
    };
    std::uint64_t counted = 0;
    std::size_t found = std::string_view::npos;
    if (from > text.size()) return found;
    // The patterns, then the characters: `order` tells where each was in `patterns`.
    std::array<std::size_t, kOnePass + kLightOnePass> order{};
    std::size_t full = 0, light = 0;
    for (std::size_t k = 0; k < patterns.size(); ++k)
        if (!patterns[k]->light()) order[full++] = k;
    for (std::size_t k = 0; k < patterns.size(); ++k)
        if (patterns[k]->light()) order[full + light++] = k;
    auto accepts = [&](std::size_t k, std::size_t at) { return call(accept, order[k], at); };
    auto search = [&]<std::size_t K, std::size_t L>() {
        std::array<Probes, K + L> p{};
        for (std::size_t k = 0; k < K + L; ++k) p[k] = probes(*patterns[order[k]]);
        return breaks ? find_patterns<K, L, true>(p, text, from, accepts, counted)
                      : find_patterns<K, L, false>(p, text, from, accepts, counted);
    };
    static_assert(kOnePass == 2 && kLightOnePass == 2);
    switch (full * 3 + light) {
        case 1: found = search.template operator()<0, 1>(); break;
        case 2: found = search.template operator()<0, 2>(); break;
        case 3: found = search.template operator()<1, 0>(); break;
        case 4: found = search.template operator()<1, 1>(); break;
        case 5: found = search.template operator()<1, 2>(); break;
        case 6: found = search.template operator()<2, 0>(); break;
        case 7: found = search.template operator()<2, 1>(); break;
        case 8: found = search.template operator()<2, 2>(); break;
        default: break;
    }
    if (breaks) *breaks = counted;
    return found;
}

}  // namespace tarnlex::transcripts
