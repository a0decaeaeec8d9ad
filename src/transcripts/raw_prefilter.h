#pragma once
// The cheap test a transcript search runs on a line's raw JSON bytes before parsing it: can the
// text the reader takes from this line contain the query, compared case-insensitively? It never
// answers no for a line whose text matches; it only lets lines be skipped unparsed.
//
// The text is the line's JSON strings decoded, joined and marked by the reader (`added_texts`: its
// separators and markers). A query that no placing lets share a character with an added text can
// only match inside one JSON string, so the line must hold the whole query as JSON spells it
// (quote and backslash escaped, control characters as their short escapes). Otherwise the test
// looks for the longest run of the query free of those escapes and of the added characters. A
// line holding a \u escape (or, for a query with a slash, a \/ escape) may spell any character
// otherwise, so it always may match.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlex::transcripts {

// The characters outside ASCII whose lower-case form is an ASCII letter (such as U+0130 and the
// Kelvin sign), each as UTF-8: text without them matches an ASCII query exactly where its ASCII
// letters, lower-cased, do.
const std::vector<std::string>& chars_folding_to_ascii();

class RawPrefilter {
public:
    // lower_query is already lower-cased (core::unicode_lower).
    RawPrefilter(std::string_view lower_query, const std::vector<std::string_view>& added_texts);
    // False (no such run, or a query that is not UTF-8): every line must be parsed.
    bool applies() const { return applies_; }
    // The exact test on one raw line (true when the filter does not apply).
    bool may_match(std::string_view line) const;

    // Finds, in a block of whole lines, the places where a line that may match holds what it
    // must (the run in any case form, or a \u escape), without looking at the other lines.
    class Scan {
    public:
        Scan(const RawPrefilter& filter, std::string_view block);
        // The first such offset at or after `from`; npos for none.
        std::size_t next(std::size_t from);

    private:
        std::size_t find(std::size_t anchor, std::size_t from) const;
        const RawPrefilter& filter_;
        std::string_view block_;
        std::vector<std::size_t> found_;  // per anchor: the next offset, npos for none left
    };

private:
    // The search for an ASCII text in any ASCII case: memchr runs over the text for the rarest
    // byte of it (both cases of a letter), and each place it finds is compared whole.
    class FoldSearcher {
    public:
        explicit FoldSearcher(std::string lower);
        std::size_t find(std::string_view text, std::size_t from) const;

    private:
        std::string lower_;
        std::size_t rare_ = 0;  // the offset of that byte in the text searched for
        char rare_upper_ = 0;   // its upper case, when it is a letter
    };

    std::string run_;
    bool applies_ = false;
    // Byte strings a matching line holds one of when the run itself is not found as written: the
    // \u escape and the other case forms of the run's characters.
    std::vector<std::string> exact_anchors_;
    std::size_t always_pass_ = 0;  // the leading anchors whose presence alone lets a line through
    // For an ASCII run: its search in any ASCII case, and the characters folding into it.
    std::optional<FoldSearcher> ascii_searcher_;
    std::vector<std::string> folds_to_ascii_;
};

}  // namespace tarnlex::transcripts
