/*
 * Checks the JSON helpers from parsing to disk: what the parsers refuse and how they report it,
 * how documents and single strings become text, and how files are replaced and repaired. The parse
 * and dump tests work on strings in memory and often compare two routes to the same answer. The
 * file tests use a temporary folder for each test or case and look at content, permission bits and
 * the .bak copy beside the target. One test forks writers to show that a reader meets a whole
 * document at each read.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/json_utils.h"
#include "core/limits.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tarnlex::core::NewFileMode;
using tarnlex::core::parse_json;
using tarnlex::core::parse_json_or_throw;
using tarnlex::core::RepeatedKey;
using tarnlex::core::repair_trailing_garbage;
using tarnlex::core::RepairOutcome;
using tarnlex::core::write_json_atomic;
using tarnlex::core::write_text_atomic;
using tarnlex::testing::read_file;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

namespace {
// Keeps the permission bits along with setuid, setgid and sticky, and drops the file type. The
// struct starts zeroed, so a path that stat cannot read gives 0, which matches none of the modes
// expected below.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
}
}  // namespace

TEST(ParseJson, BadInputIsDiscardedOrThrown) {
    // The last two are well formed as syntax but still refused: 1e999 does not fit a double, and
    // the byte FF cannot occur in UTF-8.
    const std::string_view bads[] = {"", "{", "{\"a\":1}x", "[1,]", "1e999", "\"\xff\""};
    for (std::string_view bad : bads) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_TRUE(parse_json(bad).is_discarded());
        EXPECT_THROW(parse_json_or_throw(bad), nlohmann::json::exception);
    }
    EXPECT_EQ(parse_json(" {\"a\":[1,\"x\"]} "), (nlohmann::json{{"a", {1, "x"}}}));
    // The text null is a valid document, so it gives a null value and not an error.
    EXPECT_EQ(parse_json_or_throw("null"), nullptr);
    // The ordered forms keep b before a, where the plain document type would sort the keys.
    EXPECT_EQ(tarnlex::core::dump_json(tarnlex::core::parse_ordered_json_or_throw(R"({"b":1,"a":2})")), R"({"b":1,"a":2})");
    EXPECT_EQ(tarnlex::core::dump_json(tarnlex::core::parse_ordered_json(R"({"b":1,"a":2})")), R"({"b":1,"a":2})");
    EXPECT_TRUE(tarnlex::core::parse_ordered_json("{").is_discarded());
}

// Deep nesting is refused by every parse form, at the limit's edge and far past it, without a
// crash: the library's copies and dumps recurse.
TEST(ParseJson, RefusesNestingDeeperThanTheLimit) {
    using tarnlex::core::limits::kJsonMaxDepth;
    struct Case {
        std::size_t depth;
        bool accepted;
    };
    const Case cases[] = {{10, true}, {kJsonMaxDepth, true}, {kJsonMaxDepth + 1, false}, {1'000'000, false}};
    for (const auto& c : cases) {
        for (const char* brackets : {"[]", "{}"}) {
            SCOPED_TRACE(testing::Message() << "depth " << c.depth << " " << brackets);
            std::string text;
            // One opening per level around a single 1, so the number adds no level: depth 2 gives
            // [[1]] or {"k":{"k":1}}.
            for (std::size_t i = 0; i < c.depth; ++i) text += brackets[0] == '[' ? "[" : "{\"k\":";
            text += "1";
            for (std::size_t i = 0; i < c.depth; ++i) text += brackets[1];
            std::optional<RepeatedKey> repeated;
            if (c.accepted) {
                const auto doc = parse_json(text);
                EXPECT_FALSE(doc.is_discarded());
                EXPECT_EQ(parse_json_or_throw(text), doc);
                EXPECT_EQ(parse_json_or_throw(text, repeated), doc);
                EXPECT_FALSE(tarnlex::core::parse_ordered_json(text).is_discarded());
                EXPECT_NO_THROW(tarnlex::core::parse_ordered_json_or_throw(text));
                // The text has no blanks and one key per object, so a compact dump must give back
                // exactly the same bytes.
                EXPECT_EQ(tarnlex::core::dump_json(doc), text);
            } else {
                EXPECT_TRUE(parse_json(text).is_discarded());
                EXPECT_TRUE(tarnlex::core::parse_ordered_json(text).is_discarded());
                EXPECT_THROW(parse_json_or_throw(text), nlohmann::json::parse_error);
                EXPECT_THROW(parse_json_or_throw(text, repeated), nlohmann::json::parse_error);
                EXPECT_THROW(tarnlex::core::parse_ordered_json_or_throw(text), nlohmann::json::parse_error);
            }
        }
    }
}

// Files holding keys fail to parse with their position and the kind of fault, never their text.
TEST(ParseJson, ErrorsWithoutTheTextRead) {
    // The message gives a byte position counted from 1. The first text is 21 bytes long and its
    // string never closes, so the fault is at byte 22, one past the end. In the second the bare
    // word starts at byte 11. A number out of range is not a syntax error and carries only the
    // library's error code.
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {R"({"token":"sk-secret-1)", "第 22 字节处 JSON 语法错误（syntax error while parsing value - invalid string: missing closing quote）"},
        {R"({"token": sk-secret-2})", "第 11 字节处 JSON 语法错误（syntax error while parsing value - invalid literal）"},
        {"{\"token\":\"sk-secret-3\t\"}", "第 22 字节处 JSON 语法错误（syntax error while parsing value - invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t）"},
        {R"({"token":"sk-secret-4" "x"})", "第 26 字节处 JSON 语法错误（syntax error while parsing object - unexpected string literal; expected '}'）"},
        {R"({"n": 1e999999})", "JSON 错误（代码 406）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            (void)parse_json_or_throw(c.text);
            // Reached only when the parse did not throw, which would otherwise let the case pass
            // without a check.
            ADD_FAILURE() << "parsed";
        } catch (const nlohmann::json::exception& e) {
            const auto message = tarnlex::core::parse_error_without_text(e);
            EXPECT_EQ(message, c.message);
            EXPECT_EQ(message.find("sk-secret"), std::string::npos);
            // The library's own text for a number out of range quotes that number, so it has to be
            // kept out just like the strings.
            EXPECT_EQ(message.find("999999"), std::string::npos);
        }
    }
}

// A repeat counts within one object only, so the same key in a nested or neighbouring object is
// fine. The first one in reading order wins: in the fourth case the second k comes before the
// second x, so k is named, with o as the top-level key it lies under. Inside a top-level array
// there is no such key and the name stays empty.
TEST(ParseJson, NamesTheFirstRepeatedKeyAndItsTopLevelKey) {
    struct Case {
        std::string_view text;
        std::optional<RepeatedKey> repeated;
    };
    const Case cases[] = {
        {R"({"a":1,"b":{"a":2}})", std::nullopt},
        {R"([{"a":1},{"a":2}])", std::nullopt},
        {R"({"a":1,"a":2})", RepeatedKey{"a", "a"}},
        {R"({"x":1,"o":{"k":1,"k":2},"x":3})", RepeatedKey{"k", "o"}},
        {R"([{"k":1,"k":2}])", RepeatedKey{"k", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        // Filled beforehand to show that the call clears an old answer when the text has no
        // repeat.
        std::optional<RepeatedKey> repeated = RepeatedKey{"stale", "stale"};
        const auto doc = parse_json_or_throw(c.text, repeated);
        EXPECT_EQ(doc, parse_json(c.text));  // the last value of a repeated key, as the parser keeps it
        ASSERT_EQ(repeated.has_value(), c.repeated.has_value());
        if (repeated) {
            EXPECT_EQ(repeated->key, c.repeated->key);
            EXPECT_EQ(repeated->top_key, c.repeated->top_key);
        }
    }
    std::optional<RepeatedKey> repeated;
    // The text breaks off after its repeated key, and the syntax error still comes out as an
    // exception.
    EXPECT_THROW(parse_json_or_throw(R"({"a":1,"a":)", repeated), nlohmann::json::parse_error);
}

TEST(DumpJson, IndentAndTextForms) {
    using tarnlex::core::dump_json;
    using tarnlex::core::JsonText;
    const nlohmann::json doc = {{"b", 1}, {"a", "\xC3\xA9"}};
    const nlohmann::json bad = "x\xFFy";
    struct Case {
        // A reference, so the documents above must outlive the table.
        const nlohmann::json& value;
        // With -1 the text is a single line. With 0 each member still gets its own line, but
        // without leading blanks.
        int indent;
        JsonText text;
        std::optional<std::string> want;  // none: the library's type_error
    };
    // The byte FF makes the value impossible to write as strict UTF-8 or as ASCII escapes, so both
    // throw. The replacing form writes U+FFFD in its place, which is the bytes EF BF BD.
    const Case cases[] = {
        {doc, -1, JsonText::utf8, "{\"a\":\"\xC3\xA9\",\"b\":1}"},
        {doc, 2, JsonText::utf8, "{\n  \"a\": \"\xC3\xA9\",\n  \"b\": 1\n}"},
        {doc, 0, JsonText::utf8, "{\n\"a\": \"\xC3\xA9\",\n\"b\": 1\n}"},
        {doc, -1, JsonText::ascii, R"({"a":"\u00e9","b":1})"},
        {bad, -1, JsonText::utf8, std::nullopt},
        {bad, -1, JsonText::ascii, std::nullopt},
        {bad, -1, JsonText::utf8_replaced, "\"x\xEF\xBF\xBDy\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "indent " << c.indent << " text " << static_cast<int>(c.text));
        if (c.want) EXPECT_EQ(dump_json(c.value, c.indent, c.text), *c.want);
        else EXPECT_THROW(dump_json(c.value, c.indent, c.text), nlohmann::json::type_error);
    }
    const nlohmann::ordered_json ordered = {{"b", 1}, {"a", "\xFF"}};
    EXPECT_EQ(dump_json(ordered, -1, JsonText::utf8_replaced), "{\"b\":1,\"a\":\"\xEF\xBF\xBD\"}");
    EXPECT_THROW(dump_json(ordered), nlohmann::json::type_error);
}

TEST(DumpJson, StringsWrittenByHandMatchTheWriter) {
    std::string every_control;
    // This starts with the zero byte, so the writer must go by the string's length and not stop at
    // a terminator.
    for (char c = 0; c < 0x20; ++c) every_control += c;
    for (const std::string& text : {std::string(), std::string("plain"), std::string("quote \" backslash \\ slash / del \x7F"),
                                   every_control, std::string("中文 😀 é"), std::string("\n at the end\n")}) {
        // Starts out non-empty to show that the text is appended and what was there stays.
        std::string out = "x";
        tarnlex::core::append_json_string(out, text);
        EXPECT_EQ(out, "x" + tarnlex::core::dump_json(nlohmann::json(text)));
    }
    // Plain text is taken sixteen and eight bytes at a time: a byte to escape at every place in
    // and across such blocks, beside multi-byte characters and the bytes just above a control
    // character.
    for (const std::string special : {"\"", "\\", "\x1F", "\x01", "\n"}) {
        // Positions 0 to 40 run from before the first a to just after the last, which covers two
        // blocks of sixteen, one of eight and the borders between them.
        for (std::size_t at = 0; at <= 40; ++at) {
            std::string text = std::string(40, 'a') + "é \x20!";
            text.insert(at, special);
            std::string out;
            tarnlex::core::append_json_string(out, text);
            EXPECT_EQ(out, tarnlex::core::dump_json(nlohmann::json(text))) << at;
        }
    }
    // Many texts one after another into one answer, as a listing writes them: each lands after
    // the last, whatever room the answer has kept.
    std::string out, expected;
    for (int i = 0; i < 3000; ++i) {
        // Lengths run from 0 to 36, and four texts in five end in two characters that need
        // escaping. For i = 38 the text is one m followed by a newline and a quote.
        const std::string text = std::string(static_cast<std::size_t>(i % 37), static_cast<char>('a' + i % 26)) + (i % 5 ? "\n\"" : "");
        tarnlex::core::append_json_string(out, text);
        out += ',';
        expected += tarnlex::core::dump_json(nlohmann::json(text)) + ',';
    }
    EXPECT_EQ(out, expected);
}

TEST(WriteJsonAtomic, SortsKeysIndentsKeepsBackupAndMode) {
    TempDir dir;
    auto target = dir / "nested/settings.json";
    // The nested folder does not exist yet, so the writer has to create it. The 0644 expected
    // below holds under the usual umask of 022.
    ASSERT_TRUE(write_json_atomic(target, nlohmann::json{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}));
    EXPECT_EQ(read_file(target), "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": 2\n  },\n  \"b\": 1\n}");
    EXPECT_EQ(mode_of(target), 0644u);

    // Narrower than a new file's mode, so the checks below can tell a kept mode from a default
    // one.
    chmod(target.c_str(), 0600);
    const std::string before = read_file(target);
    ASSERT_TRUE(write_json_atomic(target, nlohmann::json{{"x", true}}));
    EXPECT_EQ(read_file(target), "{\n  \"x\": true\n}");
    EXPECT_EQ(read_file(dir / "nested/settings.json.bak"), before);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(dir / "nested/settings.json.bak"), 0600u);
    // No temporary file is left behind.
    int files = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir / "nested")) ++files;
    // Just the target and its backup.
    EXPECT_EQ(files, 2);
}

TEST(WriteJsonAtomic, NewCredentialFilesAreOwnerOnly) {
    TempDir dir;
    ASSERT_TRUE(write_json_atomic(dir / ".credentials.json", nlohmann::json{{"k", "v"}}, NewFileMode::OwnerOnly));
    EXPECT_EQ(mode_of(dir / ".credentials.json"), 0600u);
}

TEST(WriteJsonAtomic, OwnerOnlyNarrowsAWiderExistingFileAndItsBackup) {
    TempDir dir;
    const auto path = dir / ".credentials.json";
    write_file(path, "{\"old\":1}");
    // Set explicitly so that the starting mode does not depend on the umask.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // The blank after the colon must survive: this writer stores the text as given and does not
    // format it again.
    ASSERT_TRUE(write_text_atomic(path, "{\"kept\": \"as written\"}", NewFileMode::OwnerOnly));
    EXPECT_EQ(read_file(path), "{\"kept\": \"as written\"}");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(read_file(dir / ".credentials.json.bak"), "{\"old\":1}");
    EXPECT_EQ(mode_of(dir / ".credentials.json.bak"), 0600u);
    // Without OwnerOnly an existing file keeps its own mode.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(write_json_atomic(path, nlohmann::json{{"k", 1}}));
    EXPECT_EQ(mode_of(path), 0640u);
}

// The mode of the written file and its backup: mode kind x new or existing x umask.
TEST(WriteJsonAtomic, ModesFollowTheUmaskAndBackupsAreOwnerOnly) {
    struct Case {
        NewFileMode mode;
        // An existing file's mode is kept whatever the umask is, unless OwnerOnly narrows it to
        // 0600.
        std::optional<mode_t> existing;  // none: a new file
        mode_t umask;
        mode_t want;
    };
    // A new default file gets 0666 less the umask bits: 022 leaves 0644, 027 leaves 0640 and 077
    // leaves 0600. An existing 0644 stays 0644 even under 077.
    const Case cases[] = {
        {NewFileMode::Default, std::nullopt, 022, 0644},   {NewFileMode::Default, std::nullopt, 077, 0600},
        {NewFileMode::Default, std::nullopt, 027, 0640},   {NewFileMode::Default, 0644, 077, 0644},
        {NewFileMode::Default, 0640, 022, 0640},           {NewFileMode::OwnerOnly, std::nullopt, 022, 0600},
        {NewFileMode::OwnerOnly, std::nullopt, 077, 0600}, {NewFileMode::OwnerOnly, 0644, 022, 0600},
        {NewFileMode::OwnerOnly, 0644, 077, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "owner-only " << (c.mode == NewFileMode::OwnerOnly) << " existing "
                                        << (c.existing ? *c.existing : 0) << " umask " << c.umask);
        TempDir dir;
        const auto path = dir / "settings.json";
        if (c.existing) {
            write_file(path, "{\"env\":{\"ANTHROPIC_API_KEY\":\"sk\"}}");
            ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
        }
        // The umask belongs to the whole process, so it is changed around the two writes alone and
        // put back before an assertion can leave the test.
        const mode_t before = ::umask(c.umask);
        const auto json_written = write_json_atomic(path, nlohmann::json{{"a", 1}}, c.mode);
        const auto plain_written = tarnlex::core::write_file_atomic(dir / "plain", "x", c.mode);
        ::umask(before);
        ASSERT_TRUE(json_written);
        ASSERT_TRUE(plain_written);
        EXPECT_EQ(mode_of(path), c.want);
        // The plain file is new in each case, so its mode matches the wanted one only where the
        // JSON file was new as well.
        if (!c.existing) {
            EXPECT_EQ(mode_of(dir / "plain"), c.want);
        }
        EXPECT_EQ(fs::exists(dir / "settings.json.bak"), c.existing.has_value());
        if (c.existing) {
            // This holds even where the file itself stays at 0644, because the old content may
            // include a key.
            EXPECT_EQ(mode_of(dir / "settings.json.bak"), 0600u);
        }
    }
}

TEST(WriteJsonAtomic, ConcurrentWritersNeverLeaveAPartialOrMissingFile) {
    TempDir dir;
    auto target = dir / "shared.json";
    // The file must exist before the writers start, since the reader treats an empty read as a
    // failure. The padding makes each document some 20000 bytes long, so a write caught halfway
    // would show up as broken JSON.
    ASSERT_TRUE(write_json_atomic(target, nlohmann::json{{"writer", -1}, {"pad", std::string(20000, 'p')}}));
    std::vector<pid_t> kids;
    for (int w = 0; w < 3; ++w) {
        // The children write to the same path at once, 150 times each, while the parent reads.
        // They leave through _exit, so they neither run the parent's destructors nor return into
        // the test runner.
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < 150; ++i) {
                auto ok = write_json_atomic(target, nlohmann::json{{"writer", w}, {"i", i}, {"pad", std::string(20000, 'p')}});
                if (!ok) _exit(1);
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    int reads = 0;
    bool all_done = false;
    while (!all_done) {
        std::string text = read_file(target);
        ASSERT_FALSE(text.empty()) << "target missing or empty during a write";
        ASSERT_TRUE(nlohmann::json::accept(text)) << "partial file seen";
        ++reads;
        all_done = true;
        for (pid_t pid : kids) {
            int status = 0;
            // With WNOHANG the result is 0 while the child still runs. Once a child has been
            // collected, later calls return -1, which counts as finished too.
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) all_done = false;
        }
    }
    EXPECT_GT(reads, 0);
}

// Repair cuts the text after its first complete value, and does so only when that value is an
// object with members. The rest is written back sorted and indented. An array, an empty object or
// a text without a complete value is reported as failed and stays as it was. Braces inside strings
// must not be counted, or the fifth case would be cut too early.
TEST(RepairTrailingGarbage, Outcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> content;
        RepairOutcome outcome;
        std::optional<std::string> after;  // expected content afterwards
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, RepairOutcome::Missing, std::nullopt},
        {"healthy", R"({"a":1})", RepairOutcome::Healthy, R"({"a":1})"},
        {"object then junk", "{\"b\":2,\"a\":[1]}}garbage", RepairOutcome::Repaired,
         "{\n  \"a\": [\n    1\n  ],\n  \"b\": 2\n}"},
        {"brace inside string", "{\"a\":\"}{\"} tail", RepairOutcome::Repaired, "{\n  \"a\": \"}{\"\n}"},
        {"array then junk", "[1,2] junk", RepairOutcome::Failed, "[1,2] junk"},
        {"empty object then junk", "{} junk", RepairOutcome::Failed, "{} junk"},
        {"no value at all", "@@@", RepairOutcome::Failed, "@@@"},
        {"truncated object", "{\"a\":1", RepairOutcome::Failed, "{\"a\":1"},
        {"too deep", std::string(200, '[') + std::string(200, ']') + "x", RepairOutcome::Failed, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto file = dir / ".claude.json";
        if (c.content) write_file(file, *c.content);
        EXPECT_EQ(repair_trailing_garbage(file), c.outcome) << c.name;
        // The missing and the too deep case give no expected content, so only their outcome is
        // checked.
        if (c.after) {
            EXPECT_EQ(read_file(file), *c.after) << c.name;
        }
        if (c.outcome == RepairOutcome::Repaired) {
            // The backup holds the damaged text in full, so the part that was cut off can still be
            // recovered.
            EXPECT_EQ(read_file(dir / ".claude.json.bak"), *c.content) << c.name;
        }
    }
}

TEST(RepairTrailingGarbage, HealthyFileKeepsItsModificationTime) {
    TempDir dir;
    auto file = dir / "ok.json";
    write_file(file, R"({"a":1})");
    // An hour back, so that even a rewrite with the same bytes would show as a changed time.
    auto old_time = fs::last_write_time(file) - std::chrono::hours(1);
    fs::last_write_time(file, old_time);
    EXPECT_EQ(repair_trailing_garbage(file), RepairOutcome::Healthy);
    EXPECT_EQ(fs::last_write_time(file), old_time);
}
