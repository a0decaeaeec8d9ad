/*
 * Checks that a changed JSON document is put back into its original text with the untouched parts
 * kept byte for byte. The table test parses a text, changes the document, patches the text and
 * compares the result both as text and as parsed data. The other tests cover originals that cannot
 * be patched and the atomic file writer, which patches in the same way and keeps a backup.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_patch.h"
#include "core/json_utils.h"
#include "support/temp_dir.h"

using nlohmann::ordered_json;
using tarnlex::core::patch_json_text;
using tarnlex::testing::read_file;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

namespace {

// A person's settings.json as Claude Code and an editor leave it: tabs, an inline array, an
// escape and a number form the serialiser would not write, a final newline.
const std::string kSettings =
    "{\n"
    "\t\"permissions\": { \"allow\": [\"Bash(ls:*)\", \"Read\"] },\n"
    "\t\"model\": \"opus\",\n"
    "\t\"note\": \"caf\\u00e9\",\n"
    "\t\"ratio\": 1.50\n"
    "}\n";

ordered_json parsed(const std::string& text) { return tarnlex::core::parse_ordered_json(text); }

}  // namespace

TEST(PatchJsonText, KeepsTheTextOfWhatDidNotChange) {
    struct Case {
        const char* name;
        std::string original;
        // A plain function pointer, so the lambdas capture nothing. The document comes by value,
        // so a case can be run twice from a fresh parse.
        ordered_json (*change)(ordered_json);
        std::string want;
    };
    const Case cases[] = {
        {"nothing changed", kSettings, [](ordered_json d) { return d; }, kSettings},
        {"a new member nested in a new object, in the file's tabs",
         kSettings,
         [](ordered_json d) {
             // Indexing creates both the object and its member. The old last line gains a comma,
             // yet 1.50 stays as written instead of becoming 1.5.
             d["env"]["DISABLE_INSTALLATION_CHECKS"] = "1";
             return d;
         },
         "{\n\t\"permissions\": { \"allow\": [\"Bash(ls:*)\", \"Read\"] },\n\t\"model\": \"opus\",\n"
         "\t\"note\": \"caf\\u00e9\",\n\t\"ratio\": 1.50,\n\t\"env\": {\n\t\t\"DISABLE_INSTALLATION_CHECKS\": \"1\"\n\t}\n}\n"},
        {"a changed value, the rest byte for byte",
         kSettings,
         [](ordered_json d) {
             d["model"] = "sonnet";
             return d;
         },
         "{\n\t\"permissions\": { \"allow\": [\"Bash(ls:*)\", \"Read\"] },\n\t\"model\": \"sonnet\",\n"
         "\t\"note\": \"caf\\u00e9\",\n\t\"ratio\": 1.50\n}\n"},
        {"the last member removed",
         kSettings,
         [](ordered_json d) {
             // The comma after the note has to go along with the last member, or the text would no
             // longer be valid JSON.
             d.erase("ratio");
             return d;
         },
         "{\n\t\"permissions\": { \"allow\": [\"Bash(ls:*)\", \"Read\"] },\n\t\"model\": \"opus\",\n"
         "\t\"note\": \"caf\\u00e9\"\n}\n"},
        {"an inline array grows inline",
         kSettings,
         [](ordered_json d) {
             // The array sits on one line in the text, so the new element joins it there instead
             // of starting a line.
             d["permissions"]["allow"].push_back("Write");
             return d;
         },
         "{\n\t\"permissions\": { \"allow\": [\"Bash(ls:*)\", \"Read\", \"Write\"] },\n\t\"model\": \"opus\",\n"
         "\t\"note\": \"caf\\u00e9\",\n\t\"ratio\": 1.50\n}\n"},
        {"an inline object gets a member inline",
         "{\"env\": {\"A\": \"1\"}}",
         [](ordered_json d) {
             d["env"]["B"] = "2";
             return d;
         },
         "{\"env\": {\"A\": \"1\", \"B\": \"2\"}}"},
        {"an empty file's object takes two spaces",
         "{}\n",
         [](ordered_json d) {
             // An empty object has no member whose indent could be copied, hence the default of
             // two spaces. The final newline stays.
             d["hooks"] = {{"SessionStart", ordered_json::array()}};
             return d;
         },
         "{\n  \"hooks\": {\n    \"SessionStart\": []\n  }\n}\n"},
        {"other members' order is kept however the new document orders them",
         "{\n    \"z\": 1,\n    \"a\": 2\n}",
         [](ordered_json) { return ordered_json{{"a", 2}, {"b", 3}, {"z", 1}}; },
         "{\n    \"z\": 1,\n    \"a\": 2,\n    \"b\": 3\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = patch_json_text(c.original, c.change(parsed(c.original)));
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, c.want);
        // Both sides are parsed into the key-sorted document type, so member order does not count
        // here. The last case needs that, since its text keeps z before a.
        EXPECT_EQ(tarnlex::core::parse_json(*out), tarnlex::core::parse_json(tarnlex::core::dump_json(c.change(parsed(c.original)))));
    }
}

TEST(PatchJsonText, GivesUpWhereItCannotFollowTheFile) {
    EXPECT_FALSE(patch_json_text("{\"a\": 1,", ordered_json::object()));
    // The parser keeps the last of a repeated key; which text to keep would be a guess.
    EXPECT_FALSE(patch_json_text("{\"a\": 1, \"a\": 2}", ordered_json{{"a", 3}}));
}

// The atomic writer patches an existing file and keeps the first backup: a second write of ours
// never replaces the person's original with our own first result.
TEST(PatchJsonText, TheAtomicWriterPatchesAndKeepsTheFirstBackup) {
    TempDir dir;
    const auto path = dir / "settings.json";
    write_file(path, kSettings);
    auto doc = parsed(kSettings);
    doc["hooks"] = ordered_json::object();
    ASSERT_TRUE(tarnlex::core::write_json_atomic(path, doc));
    // By now the backup exists and the file holds our first result, so this write shows that the
    // backup is left alone.
    doc["skipDangerousModePermissionPrompt"] = true;
    ASSERT_TRUE(tarnlex::core::write_json_atomic(path, doc));
    EXPECT_EQ(read_file(dir / "settings.json.bak"), kSettings);
    const std::string now = read_file(path);
    // Tabs and the inline array would be lost if the document were simply dumped again, so finding
    // them proves that the text was patched.
    EXPECT_TRUE(now.starts_with("{\n\t\"permissions\": { \"allow\": [\"Bash(ls:*)\", \"Read\"] },\n")) << now;
    EXPECT_TRUE(now.ends_with("\t\"skipDangerousModePermissionPrompt\": true\n}\n")) << now;
}
