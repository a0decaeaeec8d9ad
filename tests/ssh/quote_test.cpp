/*
 * Checks how paths and words are quoted for a remote shell, and how marked output is split into
 * lines and values.
 */
#include <gtest/gtest.h>

#include "ssh/markers.h"
#include "ssh/quote.h"

namespace tarnlex::ssh {
namespace {

TEST(QuoteRemotePath, HomePrefixesStayExpandableEverythingElseIsLiteral) {
    // Only ~ or $HOME at the very start, alone or before a slash, may expand. "~root/x" and " ~/x"
    // therefore stay literal.
    struct Case {
        std::string path, word;
    } cases[] = {
        {"~/.claude/settings.json", "\"$HOME\"/'.claude/settings.json'"},
        {"$HOME/a b", "\"$HOME\"/'a b'"},
        {"~/", "\"$HOME\"/''"},
        {"~", "\"$HOME\""},
        {"$HOME", "\"$HOME\""},
        {"it's", "'it'\\''s'"},
        {"/tmp/~/x", "'/tmp/~/x'"},
        {"~root/x", "'~root/x'"},
        {"$(reboot)", "'$(reboot)'"},
        {" ~/x", "' ~/x'"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_remote_path(c.path), c.word) << c.path;
    EXPECT_EQ(shell_quote("a'b"), "'a'\\''b'");
}

TEST(MarkerLines, DropsTextBeforeTheBeginMarkerAndCarriageReturns) {
    auto lines = marker_lines("motd\r\n__BEGIN__\r\n__A__=1\r\n__B__=x\n", "__BEGIN__");
    ASSERT_EQ(lines.size(), 3u);
    // The first entry is the empty rest of the marker's own line, so values start at index 1.
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "__A__=1");
    EXPECT_EQ(after_marker(lines[2], "__B__="), "x");
    EXPECT_FALSE(after_marker(lines[2], "__A__="));
    EXPECT_EQ(marker_lines("a\nb", "__BEGIN__").size(), 2u);  // no marker: the whole output
}

}  // namespace
}  // namespace tarnlex::ssh
