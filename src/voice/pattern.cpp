/*
 * Compiles a regular expression once and runs it over UTF-8 text, reporting positions as byte
 * offsets. Finding and replacing go through one match walk, which hands over the raw offset
 * vector; the yes-or-no search bypasses it and stops at the first match. A search makes its own
 * match data, so const calls share nothing they write to.
 */
#include "voice/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace tarnlex::voice {

// The constructor can throw while code is still null; pcre2_code_free accepts that.
struct Pattern::Impl {
    pcre2_code* code = nullptr;
    ~Impl() { pcre2_code_free(code); }
};

Pattern::Pattern(std::string_view pattern, CharacterClasses classes) : impl_(std::make_unique<Impl>()) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // The ASCII form drops UCP but keeps UTF, so a dot still takes a whole character and not one
    // byte.
    const std::uint32_t options = classes == CharacterClasses::unicode ? PCRE2_UTF | PCRE2_UCP : PCRE2_UTF;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw std::logic_error("pattern does not compile: " + std::string(reinterpret_cast<const char*>(message)));
    }
    // A JIT failure only costs speed: the interpreter runs the same pattern.
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

// Defaulted here and not in the header, because unique_ptr needs the complete Impl to delete it.
Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;

namespace {

// Walks the matches of one subject, calling visit(ovector) for each; the match data is made per
// call so one Pattern serves many threads.
template <class Visit>
void each_match(pcre2_code* code, std::string_view text, Utf8 utf8, Visit visit) {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    PCRE2_SIZE start = 0;
    // The subject's UTF-8 is checked by the first search only: checking it again at every match
    // would make a long text with many matches quadratic.
    std::uint32_t options = utf8 == Utf8::valid ? PCRE2_NO_UTF_CHECK : 0;
    // The end itself is a valid start, so a pattern such as $ can still match there.
    while (start <= text.size()) {
        int rc = pcre2_match(code, subject, text.size(), start, options, data, nullptr);
        // No match and a real error, such as invalid UTF-8, both come back negative and end the
        // walk.
        if (rc < 0) break;
        options = PCRE2_NO_UTF_CHECK;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
        visit(ov, rc);
        // An empty match leaves the start in place and would be found again without end, hence the
        // step below: before a two-byte character at offset 4 the start becomes 5, then 6.
        if (ov[1] > ov[0]) {
            start = ov[1];
            continue;
        }
        // An empty match: step over one whole character.
        start = ov[1] + 1;
        while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    }
    pcre2_match_data_free(data);
}

}  // namespace

bool Pattern::found_in(std::string_view text, Utf8 utf8) const {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                               utf8 == Utf8::valid ? PCRE2_NO_UTF_CHECK : 0, data, nullptr);
    pcre2_match_data_free(data);
    return rc >= 0;
}

std::vector<Match> Pattern::find_all(std::string_view text) const {
    std::vector<Match> out;
    each_match(impl_->code, text, Utf8::check, [&](PCRE2_SIZE* ov, int) { out.push_back({ov[0], ov[1]}); });
    return out;
}

std::string Pattern::replace_all(std::string_view text, std::string_view replacement) const {
    std::string out;
    if (!replace_all_into(text, replacement, out)) out = text;
    return out;
}

// Neither text nor replacement may view the storage of out, which is cleared at the first match
// while both are still being read.
bool Pattern::replace_all_into(std::string_view text, std::string_view replacement, std::string& out, Utf8 utf8) const {
    bool matched = false;
    std::size_t copied = 0;
    each_match(impl_->code, text, utf8, [&](PCRE2_SIZE* ov, int groups) {
        if (!matched) {
            matched = true;
            out.clear();
            out.reserve(text.size() + text.size() / 8);
        }
        out.append(text.substr(copied, ov[0] - copied));
        for (std::size_t i = 0; i < replacement.size(); ++i) {
            if (replacement[i] == '$' && i + 3 < replacement.size() && replacement[i + 1] == '{' && replacement[i + 3] == '}' &&
                replacement[i + 2] >= '1' && replacement[i + 2] <= '9') {
                int g = replacement[i + 2] - '0';
                // groups is one more than the highest group that matched, so with groups at 2 a
                // ${2} adds nothing.
                if (g < groups && ov[2 * g] != PCRE2_UNSET) out.append(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
                // Together with the loop's own step this passes the four characters of ${1}. A
                // ${0} fails the digit test and is copied as written.
                i += 3;
                continue;
            }
            out.push_back(replacement[i]);
        }
        copied = ov[1];
    });
    if (matched) out.append(text.substr(copied));
    return matched;
}

}  // namespace tarnlex::voice
