#pragma once
// A DEC ANSI-compatible output parser. Escape, control and string sequences go through a small
// state table; runs of printable bytes (UTF-8 included) skip it and reach the handler whole, so
// ordinary output costs a scan for the next control byte and one call.
//
// The handler provides:
//   void print(const std::uint8_t* run, std::size_t size);   // no C0 control or DEL inside
//   void text_break();                                        // a control or escape ends the text
//   void execute(std::uint8_t c0);
//   void esc_dispatch(char intermediate, char final);         // intermediate 0 when none
//   void csi_dispatch(const CsiParams& params, char final);
#include <cstddef>
#include <cstdint>
#include <emmintrin.h>

namespace tarnlex::pty {

struct CsiParams {
    static constexpr int kMax = 16;
    int count = 0;                 // parameters given (an empty one counts, as -1)
    int values[kMax] = {};         // -1 when the parameter was left empty
    bool sub[kMax] = {};           // the parameter follows a colon (a sub-parameter)
    char marker = 0;               // private marker: '<' '=' '>' '?' or 0
    char intermediate = 0;         // the last intermediate byte or 0

    // Parameter i, or `fallback` when absent, empty or (with zero_is_default) zero.
    int get(int i, int fallback, bool zero_is_default = true) const {
        if (i >= count || values[i] < 0 || (zero_is_default && values[i] == 0)) return fallback;
        return values[i];
    }
};

// Length of the leading run of bytes that are neither C0 controls nor DEL.
inline std::size_t printable_prefix(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7f);
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i printable = _mm_cmpeq_epi8(_mm_max_epu8(x, space), x);  // x >= 0x20, unsigned
        __m128i stop = _mm_or_si128(_mm_andnot_si128(printable, _mm_set1_epi8(-1)), _mm_cmpeq_epi8(x, del));
        if (int mask = _mm_movemask_epi8(stop)) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    while (i < n && p[i] >= 0x20 && p[i] != 0x7f) ++i;
    return i;
}

template <class Handler>
class VtParser {
public:
    explicit VtParser(Handler& handler) : h_(handler) {}

    void reset() {
        state_ = State::Ground;
        clear();
    }

    void feed(const std::uint8_t* p, std::size_t n) {
        const std::uint8_t* end = p + n;
        while (p < end) {
            if (state_ == State::Ground) {
                std::size_t run = printable_prefix(p, static_cast<std::size_t>(end - p));
                if (run > 0) {
                    h_.print(p, run);
                    p += run;
                    continue;
                }
            }
            step(*p++);
        }
    }

private:
    enum class State { Ground, Escape, EscInter, CsiEntry, CsiParam, CsiInter, CsiIgnore, String, StringEsc };

    void clear() {
        params_ = CsiParams{};
        inter_ = 0;
        param_open_ = false;
        overflow_ = false;
    }

    void step(std::uint8_t c) {
        // Strings (OSC, DCS, SOS, PM, APC) are skipped: titles and the like have no cells.
        if (state_ == State::String) {
            if (c == 0x1b) state_ = State::StringEsc;
            else if (c == 0x07 || c == 0x18 || c == 0x1a) state_ = State::Ground;
            return;
        }
        if (state_ == State::StringEsc) {
            state_ = c == '\\' ? State::Ground : State::String;
            if (c == 0x1b) state_ = State::StringEsc;
            return;
        }
        if (state_ == State::Ground && c < 0x20) h_.text_break();
        if (c == 0x1b) {
            state_ = State::Escape;
            clear();
            return;
        }
        if (c == 0x18 || c == 0x1a) {
            state_ = State::Ground;
            return;
        }
        if (c < 0x20) {
            h_.execute(c);
            return;
        }
        if (c == 0x7f) return;
        switch (state_) {
            case State::Ground: h_.print(&c, 1); return;  // a lone byte the run above did not take
            case State::Escape:
                if (c >= 0x20 && c <= 0x2f) {
                    inter_ = static_cast<char>(c);
                    state_ = State::EscInter;
                } else if (c == '[') {
                    state_ = State::CsiEntry;
                } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
                    state_ = State::String;
                } else if (c >= 0x30 && c <= 0x7e) {
                    state_ = State::Ground;
                    h_.esc_dispatch(0, static_cast<char>(c));
                } else {
                    state_ = State::Ground;
                }
                return;
            case State::EscInter:
                if (c >= 0x20 && c <= 0x2f) {
                    inter_ = static_cast<char>(c);
                } else {
                    state_ = State::Ground;
                    if (c >= 0x30 && c <= 0x7e) h_.esc_dispatch(inter_, static_cast<char>(c));
                }
                return;
            case State::CsiEntry:
                if (c >= 0x3c && c <= 0x3f) {
                    params_.marker = static_cast<char>(c);
                    state_ = State::CsiParam;
                    return;
                }
                [[fallthrough]];
            case State::CsiParam:
                if (c >= '0' && c <= '9') {
                    state_ = State::CsiParam;
                    if (!param_open_) add_param(false);
                    if (!overflow_) {
                        int& v = params_.values[params_.count - 1];
                        v = v < 0 ? c - '0' : (v > 99999 ? v : v * 10 + (c - '0'));
                    }
                    return;
                }
                if (c == ';' || c == ':') {
                    state_ = State::CsiParam;
                    if (!param_open_) add_param(false);  // an empty parameter before the separator
                    add_param(c == ':');
                    return;
                }
                if (c >= 0x3c && c <= 0x3f) {
                    state_ = State::CsiIgnore;
                    return;
                }
                [[fallthrough]];
            case State::CsiInter:
                if (c >= 0x20 && c <= 0x2f) {
                    params_.intermediate = static_cast<char>(c);
                    state_ = State::CsiInter;
                } else if (c >= 0x40 && c <= 0x7e) {
                    state_ = State::Ground;
                    h_.csi_dispatch(params_, static_cast<char>(c));
                } else {
                    state_ = State::CsiIgnore;
                }
                return;
            case State::CsiIgnore:
                if (c >= 0x40 && c <= 0x7e) state_ = State::Ground;
                return;
            default: return;
        }
    }

    // Opens the next parameter (empty until a digit comes); beyond the last slot they are dropped.
    void add_param(bool sub) {
        param_open_ = true;
        if (params_.count == CsiParams::kMax) {
            overflow_ = true;
            return;
        }
        params_.values[params_.count] = -1;
        params_.sub[params_.count] = sub;
        ++params_.count;
    }

    Handler& h_;
    State state_ = State::Ground;
    CsiParams params_;
    char inter_ = 0;
    bool param_open_ = false;
    bool overflow_ = false;
};

}  // namespace tarnlex::pty
