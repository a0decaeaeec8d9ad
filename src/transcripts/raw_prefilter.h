#pragma once
// The cheap test a transcript search runs on a line's raw JSON bytes before parsing it: can the
// text the reader takes from this line contain the query, compared case-insensitively? It never
// answers no for a line whose text matches; it only lets lines be skipped unparsed.
//
// The text is some of the line's JSON string values decoded, joined and marked by the reader
// (`AddedText`: its separators and marks). Two JSON strings of the text always have an added text
// between them, so a match either lies inside one string value, or it reaches into an added text.
// For each way the query can lie over an added text, the line must then hold what makes that
// text (its trigger) and the parts of the query on either side of it, where those cannot reach
// into another added text, each inside one string value. Lines are found in a block by what they
// must spell as JSON does (quote and backslash escaped, control characters as their short
// escapes) outside their keys, or by a \u escape of a character of what they must hold (or, for a
// query with a slash, a \/ escape); only a found line with such an escape has its string values
// (not its keys) decoded and tested.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcripts/byte_pattern.h"

namespace tarnlex::transcripts {

// A text the reader puts into a line's text that no JSON string of the line spells.
struct AddedText {
    std::string_view text;
    // The bytes every line whose text holds it spells (the block type that makes it); empty when
    // any line may hold it.
    std::string_view trigger = {};
};

// The characters outside ASCII whose lower-case form is an ASCII letter (such as U+0130 and the
// Kelvin sign), each as UTF-8: text without them matches an ASCII query exactly where its ASCII
// letters, lower-cased, do.
const std::vector<std::string>& chars_folding_to_ascii();

class RawPrefilter {
public:
    // lower_query is already lower-cased (core::unicode_lower).
    RawPrefilter(std::string_view lower_query, const std::vector<AddedText>& added_texts);
    // The anchors point into the ways, which a move keeps in place and a copy would not.
    RawPrefilter(const RawPrefilter&) = delete;
    RawPrefilter& operator=(const RawPrefilter&) = delete;
    RawPrefilter(RawPrefilter&&) = default;
    // False (an empty query, one that is not UTF-8, or one that may lie over an added text any
    // line may hold with nothing else certain): every line must be parsed.
    bool applies() const { return applies_; }
    // The exact test on one raw line (true when the filter does not apply).
    bool may_match(std::string_view line) const;

    // What the caller makes of a place found: whether it counts and, when not, where in its line
    // places begin to count again (none before that offset does).
    struct PlaceAnswer {
        bool counts = true;
        std::size_t refused_to = 0;
    };
    // Asked of each place found, with the block from the start of the place's line on (its first
    // line break ends the line) and the place's offset there; the places one test is asked of
    // come in order.
    class PlaceTest {
    public:
        virtual ~PlaceTest() = default;
        virtual PlaceAnswer at(std::string_view line, std::size_t at) = 0;
    };
    // A new test, for each pass over a block.
    using PlaceTests = std::unique_ptr<PlaceTest> (*)();

    // Finds, in a block of whole lines, the places where a line that may match holds what it
    // must (the first text of a way in any case form outside a key, or an escape that may spell
    // a character of it) and that `place` (when given) lets count, without looking at the other
    // lines. A place refused is passed over where it is found: starting the search again after
    // each would cost more than the search itself when nearly every line holds one.
    class Scan {
    public:
        Scan(const RawPrefilter& filter, std::string_view block, PlaceTests place = nullptr);
        // The first such offset at or after `from`, which never goes back; npos for none.
        std::size_t next(std::size_t from);
        // The start of the line holding the place `next` found last.
        std::size_t line_start() const { return line_start_; }
        // The line breaks of the block before `at`, which is never before the place `next` found
        // last nor before an offset asked before. Where one pass finds every place, it counts them
        // on the way; else they are counted here.
        std::uint64_t breaks_before(std::size_t at);

    private:
        // Per pass, what its places are known to lie in: no line break lies in
        // [line_start, searched), and no place before refused_to counts.
        struct Lines {
            std::size_t searched = 0, line_start = 0, refused_to = 0;
        };
        std::size_t find(std::size_t pass, std::size_t from, std::uint64_t* breaks);
        std::size_t line_start_of(Lines& lines, std::size_t at) const;

        const RawPrefilter& filter_;
        std::string_view block_;
        std::vector<std::size_t> found_;  // per pass: the next offset, npos for none left
        std::vector<Lines> lines_;
        std::vector<std::unique_ptr<PlaceTest>> tests_;  // per pass, when the caller has a test
        std::size_t line_start_ = 0;
        // The line breaks before `counted_`: with one pass, the place it found last (the block's
        // end after the last); with more, where this was asked last.
        const bool one_pass_;
        std::size_t counted_ = 0;
        std::uint64_t breaks_ = 0;
        // With more passes, the block's line breaks when the first went through it without a stop.
        std::optional<std::uint64_t> all_breaks_;
    };

private:
    // One text one JSON string of a line must hold: in any case form, or exactly (a trigger).
    class Needle {
    public:
        Needle(std::string plain, bool exact);
        // Whether one string's decoded text holds it.
        bool held_by(std::string_view text) const;
        // Whether a raw line holds it as JSON spells it, outside its keys.
        bool held_as_spelled(std::string_view line) const;
        const std::string& text() const { return plain_.text; }
        bool exact() const { return exact_; }
        // For finding it in a block, on lines without \u or \/ escapes (which spell it as JSON
        // does): the text as spelled in any ASCII case (an ASCII text compared in any case), or
        // byte strings one of which such a line holding the text holds where it begins or inside
        // it. Neither when no such line can hold it.
        const BytePattern* spelled_ascii() const;
        const std::vector<std::string>& spelled_anchors() const;

    private:
        struct Form {
            std::string text;
            std::optional<BytePattern> ascii;
        };
        bool held_in(const Form& form, std::string_view line) const;
        bool exact_;
        std::optional<Form> spelled_;  // as JSON spells it; none when only a \u escape can
        Form plain_;
        // The exact text, or the case forms of a character a line holding the text must hold
        // (for an ASCII text: those folding into it, which the fold search cannot see).
        std::vector<std::string> anchors_;
    };

    // A pattern looked for in a block (a byte string is one too), and where a place found counts.
    struct Anchor {
        enum class Place {
            anywhere,
            outside_keys,      // in a string that is no key: a JSON spelling of a needle
            escape_of_needle,  // the start of a \u escape of one of needle_chars_
        };
        const BytePattern* pattern = nullptr;
        Place place = Place::anywhere;
    };
    // The anchors found in one pass over a block, up to BytePattern::kOnePass of them and
    // kLightOnePass characters.
    struct Pass {
        std::vector<std::size_t> anchors;
        std::vector<const BytePattern*> patterns;  // theirs
    };
    // The anchor of a pattern kept in texts_.
    Anchor kept_anchor(BytePattern pattern, Anchor::Place place);
    // Whether the anchor found with its first byte at `at` counts there.
    bool counts(const Anchor& anchor, std::string_view text, std::size_t at) const;
    // The first place at or after `from` where the anchor is found and counts; npos for none.
    std::size_t find(const Anchor& anchor, std::string_view text, std::size_t from) const;
    // Whether the \u escape with its backslash at `at` stands for one of needle_chars_. One
    // without four hex digits is no escape (a backslash escaped before a "u") or leaves the line
    // no JSON, and so does a lone surrogate: neither spells a character of a hit.
    bool escapes_needle_char(std::string_view text, std::size_t at) const;

    // Whether no \u escape of the line stands for a character a needle holds in any case form,
    // and (for a query with a slash) it has no \/ escape.
    bool escapes_harmless(std::string_view line) const;
    void add_ways_over(std::string_view lower_query, std::string_view added, std::string_view trigger,
                       const std::vector<std::string>& all_added);

    bool applies_ = false;
    bool slash_ = false;  // the query holds a slash, which a line may spell \/
    // Every character that lower-cases into a character of a needle of any way, sorted.
    std::vector<char32_t> needle_chars_;
    std::vector<bool> needle_bmp_;  // ...those below U+10000 by code point, for the millions of escapes a block may hold
    std::vector<BytePattern> escape_starts_;  // how their \u escapes begin
    std::vector<std::vector<Needle>> ways_;    // a line may match when it holds every needle of one way
    std::vector<Anchor> anchors_;              // the escapes, then the first needle of each way
    std::size_t escape_anchors_ = 0;           // how many of them are escapes
    std::deque<BytePattern> texts_;            // the byte strings of anchors, where they stay as it grows
    std::vector<Pass> passes_;                 // the anchors, each in the first with room for it
};

}  // namespace tarnlex::transcripts
