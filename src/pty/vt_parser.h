#pragma once
// A DEC ANSI-compatible output parser. Escape, control and string sequences go through a small
// state table; runs of printable bytes (UTF-8 included) skip it and reach the handler whole, so
// ordinary output costs a scan for the next control byte and one call. C1 controls count only in
// their UTF-8 form (C2 80 to C2 9F), as the page's emulator decodes before it parses: a lone byte
// 0x9B is broken UTF-8, not CSI.
//
// The handler provides:
//   void print(const std::uint8_t* run, std::size_t size);   // no C0 control, DEL or C1 inside
//   void text_break();                                        // a control or escape ends the text
//   void execute(std::uint8_t control);                       // C0, or C1 by its code (0x84 IND ...)
//   void esc_dispatch(char intermediate, char final);         // intermediate 0 when none
//   void csi_dispatch(const CsiParams& params, char final);
//   void osc_dispatch(std::string_view payload);              // OSC 8 only (hyperlinks)
//   void dcs_dispatch(std::string_view payload);              // a short DCS: its bytes after "P"
#include <cstddef>
#include <cstdint>
#include <emmintrin.h>
#include <optional>
#include <string>
#include <string_view>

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

// Length of the leading run of bytes that are neither C0 controls, DEL nor 0xC2 (the lead byte of
// a C1 control in UTF-8).
inline std::size_t printable_prefix(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7f);
    const __m128i c1_lead = _mm_set1_epi8(static_cast<char>(0xc2));
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i printable = _mm_cmpeq_epi8(_mm_max_epu8(x, space), x);  // x >= 0x20, unsigned
        __m128i stop = _mm_or_si128(_mm_andnot_si128(printable, _mm_set1_epi8(-1)),
                                    _mm_or_si128(_mm_cmpeq_epi8(x, del), _mm_cmpeq_epi8(x, c1_lead)));
        if (int mask = _mm_movemask_epi8(stop)) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    while (i < n && p[i] >= 0x20 && p[i] != 0x7f && p[i] != 0xc2) ++i;
    return i;
}

template <class Handler>
class VtParser {
public:
    explicit VtParser(Handler& handler) : h_(handler) {}

    void reset() {
        state_ = State::Ground;
        c1_lead_ = false;
        dcs_.reset();
        clear();
    }

    void feed(const std::uint8_t* p, std::size_t n) {
        const std::uint8_t* end = p + n;
        while (p < end) {
            if (state_ == State::Ground && !c1_lead_) {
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
    enum class State { Ground, Escape, EscInter, CsiEntry, CsiParam, CsiInter, CsiIgnore, Osc, String };
    // An OSC longer than this is dropped; hyperlinks are far shorter.
    static constexpr std::size_t kMaxOsc = 65536;
    // A DCS longer than this is no request and is not kept: a status request is a few bytes.
    static constexpr std::size_t kMaxDcs = 32;

    void clear() {
        params_ = CsiParams{};
        inter_ = 0;
        param_open_ = false;
        overflow_ = false;
    }

    void step(std::uint8_t c) {
        // 0xC2 is held until the next byte tells whether the two make a C1 control.
        if (c1_lead_) {
            c1_lead_ = false;
            if (c >= 0x80 && c <= 0x9f) return c1(c);
            byte(0xc2);
        }
        if (c == 0xc2) {
            c1_lead_ = true;
            return;
        }
        byte(c);
    }

    void start_string(bool dcs) {
        if (dcs) dcs_.emplace();
        else dcs_.reset();
    }
    void end_dcs(bool done) {
        if (done && dcs_) h_.dcs_dispatch(*dcs_);
        dcs_.reset();
    }

    void end_osc(bool done) {
        if (done && !osc_.empty() && osc_[0] == '8') h_.osc_dispatch(osc_);
        osc_.clear();
    }

    // A C1 control acts in every state, as the page's emulator has it.
    void c1(std::uint8_t c) {
        if (state_ == State::Ground) h_.text_break();
        end_osc(state_ == State::Osc && c == 0x9c);
        end_dcs(state_ == State::String && c == 0x9c);
        clear();
        switch (c) {
            case 0x9b: state_ = State::CsiEntry; return;
            case 0x9d: state_ = State::Osc; return;
            case 0x90: case 0x98: case 0x9e: case 0x9f:
                state_ = State::String;
                start_string(c == 0x90);
                return;
            case 0x9c: state_ = State::Ground; return;
            default:
                state_ = State::Ground;
                h_.execute(c);
                return;
        }
    }

    void byte(std::uint8_t c) {
        // OSC: only hyperlinks are kept (their text starts "8;"); titles and the like have no cells.
        // BEL or ESC ends it, CAN and SUB abort it.
        if (state_ == State::Osc) {
            if (c == 0x07 || c == 0x1b || c == 0x18 || c == 0x1a) {
                end_osc(c == 0x07 || c == 0x1b);
                state_ = State::Ground;
                if (c == 0x1b) {
                    state_ = State::Escape;
                    clear();
                }
                return;
            }
            if (c < 0x20) return;
            const bool link = osc_.size() < 2 ? (osc_.empty() ? c == '8' : c == ';') : osc_[0] == '8';
            if (link && osc_.size() < kMaxOsc) osc_ += static_cast<char>(c);
            else osc_.assign(1, '\0');  // not a hyperlink, or too long: dropped at its end
            return;
        }
        // DCS, SOS, PM and APC are skipped up to ESC, CAN or SUB (BEL does not end them); a
        // short DCS is kept for its handler, which may answer it (a status request).
        if (state_ == State::String) {
            if (c == 0x1b) {
                end_dcs(true);
                state_ = State::Escape;
                clear();
            } else if (c == 0x18 || c == 0x1a) {
                end_dcs(false);
                state_ = State::Ground;
            } else if (dcs_ && dcs_->size() < kMaxDcs) {
                *dcs_ += static_cast<char>(c);
            } else {
                dcs_.reset();
            }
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
                } else if (c == ']') {
                    state_ = State::Osc;
                    osc_.clear();
                } else if (c == 'P' || c == 'X' || c == '^' || c == '_') {
                    state_ = State::String;
                    start_string(c == 'P');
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
    bool c1_lead_ = false;  // a 0xC2 byte waits for the next one
    std::string osc_;       // the OSC so far; "\0" once it is known to be dropped
    std::optional<std::string> dcs_;  // the DCS so far while it is short enough to be a request
};

}  // namespace tarnlex::pty
