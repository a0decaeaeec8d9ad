#pragma once
// The cheap test a transcript search runs on a line's raw JSON bytes before parsing it: can the
// text the reader takes from this line contain the query, compared case-insensitively? It never
// answers no for a line whose text matches; it only lets lines be skipped unparsed.
//
// The text is the line's JSON strings decoded, joined and marked by the reader, so the test
// looks for the longest run of the query that a line must spell literally: no character JSON may
// escape short (quote, backslash, slash, control characters) and none of the characters the
// reader adds (`added_chars`: its separators and markers). A line holding a \u escape may spell
// any character otherwise, so it always may match.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlex::transcripts {

class RawPrefilter {
public:
    // lower_query is already lower-cased (core::unicode_lower).
    RawPrefilter(std::string_view lower_query, std::string_view added_chars);

    // False (no such run, or a query that is not UTF-8): every line must be parsed.
    bool applies() const { return applies_; }
    // Every line that may match holds one of these byte strings once its ASCII letters are
    // lower-cased (core::ascii_lower); empty when the filter does not apply. Searching a whole
    // buffer for them finds the candidate lines without looking at the others.
    const std::vector<std::string>& anchors() const { return anchors_; }
    // The exact test on one raw line (true when the filter does not apply).
    bool may_match(std::string_view line) const;

private:
    std::string query_;  // the run
    bool applies_ = false;
    bool ascii_ = false;
    std::vector<std::string> anchors_;
    // The case-insensitive search of an ASCII query; set only for one.
    std::function<bool(std::string_view)> ascii_find_;
    // The non-ASCII characters that lower-case to an ASCII letter of the query.
    std::vector<std::string> folds_to_ascii_;
};

}  // namespace tarnlex::transcripts
