// The summaries the content search passes over transcripts with: which runs of three bytes a
// transcript's texts hold, and which bytes of a transcript that changed a summary still stands for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "core/json_utils.h"
#include "core/text.h"
#include "support/temp_dir.h"
#include "transcripts/content_search.h"
#include "transcripts/limits.h"
#include "transcripts/summed_up.h"
#include "transcripts/text_trigrams.h"

namespace tarnlex::transcripts {
namespace {

namespace fs = std::filesystem;
using claude_session_analysis::search_projects;
using claude_session_analysis::SearchResult;
using testing::SummedUp;

std::string user_line(const std::string& text) {
    return core::dump_json(nlohmann::json{{"type", "user"}, {"message", {{"content", text}}}}) + "\n";
}

std::vector<std::uint64_t> line_numbers(const std::vector<SearchResult>& hits) {
    std::vector<std::uint64_t> out;
    for (const auto& hit : hits) out.push_back(hit.line_number);
    return out;
}

// A set never lacks a run of a text it was made of or extended with, whatever its size; it rules
// out queries holding a run none of them holds, and texts with too many runs rule nothing out.
TEST(TextTrigrams, NeverLacksARunOfItsTextsAndRulesOutOthers) {
    struct Case {
        std::vector<std::string> texts, added;  // made of, then extended with
        std::vector<std::string> held, ruled_out;
    };
    const std::vector<Case> cases = {
        {{"the main loop"}, {}, {"main", "the main loop", "he m", "ma", "x", ""}, {"external", "mainly", "loops"}},
        {{"straße 中文 🚀"}, {}, {"straße", "ße 中", "中文", "🚀", "文 🚀"}, {"strasse", "模型"}},
        {{"a\nb", "[使用工具: bash]"}, {"grown"}, {"a\nb", "使用工具", "bash]", "grown"}, {"a\nbash", "growth"}},
        {{""}, {"later"}, {"later"}, {"earlier"}},
    };
    for (const auto& c : cases) {
        TextTrigrams::Builder builder;
        builder.add("left over from the transcript before");  // what take() hands on is forgotten
        (void)builder.take();
        for (const auto& text : c.texts) builder.add(core::unicode_lower(text));
        auto set = builder.take();
        for (const auto& text : c.added) set.add(core::unicode_lower(text));
        for (const auto& q : c.held) EXPECT_TRUE(set.may_hold(core::unicode_lower(q))) << q;
        for (const auto& q : c.ruled_out) EXPECT_FALSE(set.may_hold(core::unicode_lower(q))) << q;
        EXPECT_FALSE(set.may_hold("before")) << "a run of the text taken before";
    }
    // Bytes as random as compressed data: more runs than a summary keeps, so it holds everything.
    TextTrigrams::Builder builder;
    std::string noise;
    for (std::uint32_t x = 1; noise.size() < 1'000'000;) noise += static_cast<char>((x = x * 1103515245u + 12345u) >> 23);
    builder.add(noise);
    const auto full = builder.take();
    EXPECT_EQ(full.log2_bits(), 0u);
    EXPECT_TRUE(full.may_hold("anything at all"));
    // Bits that do not fit what is said of them hold everything rather than be read outside.
    EXPECT_TRUE(TextTrigrams(limits::kTrigramMinLog2Bits, std::vector<std::uint64_t>(1)).may_hold("xyz"));
}

// Each way a transcript may change after its summary was made, and what a search then finds: what
// reading the transcript as it is finds, except where the summary is current by size, time stamp
// and inode; the new lines are numbered on from those the summary stands for.
TEST(TextSummaries, ASummaryStandsOnlyForTheBytesItWasMadeOf) {
    // Its last line has no line break.
    const std::string before = user_line("alpha one") + user_line("beta two") + "\n" + R"({"type":"user","message":{"content":"delta four"}})";
    auto in_place = [](const fs::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc) << text;
    };
    struct Case {
        std::string change;
        std::function<void(const fs::path&)> make;
        std::string query;
        std::vector<std::uint64_t> lines;
        std::string start = "";  // the transcript when summed up, when not `before`
    };
    const std::vector<Case> cases = {
        {"unchanged", [](const fs::path&) {}, "gamma", {}},
        {"unchanged", [](const fs::path&) {}, "beta", {2}},
        {"unchanged", [](const fs::path&) {}, "delta", {4}},
        {"appended to", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "\n" << user_line("gamma five"); }, "gamma", {5}},
        {"appended to", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "\n" << user_line("gamma five"); }, "delta", {4}},
        {"its last line finished",
         [](const fs::path& f) {
             fs::resize_file(f, fs::file_size(f) - 3);
             std::ofstream(f, std::ios::app) << " gamma\"}}\n";
         },
         "gamma", {4}},
        {"its last line, cut as it was being written, written on",
         [](const fs::path& f) { std::ofstream(f, std::ios::app) << "}}\n"; },
         "gamma", {3}, user_line("alpha") + user_line("beta") + R"({"type":"user","message":{"content":"gamma")"},
        {"appended to, its last line without a break",
         [](const fs::path& f) { std::ofstream(f, std::ios::app) << user_line("x").substr(0, 5) << "\n" << user_line("gamma six").substr(0, 30); },
         "gamma", {}},
        {"rewritten in place, longer",
         [&](const fs::path& f) { in_place(f, user_line("gamma first") + before + user_line("more")); }, "gamma", {1}},
        {"rewritten in place at the same size, just now",
         [&](const fs::path& f) { in_place(f, user_line("gamma one") + before.substr(user_line("alpha one").size())); }, "gamma", {1}},
        {"rewritten in place at the same size, its time stamp put back: a current summary is trusted, the file not read",
         [&](const fs::path& f) {
             const auto stamp = fs::last_write_time(f);
             in_place(f, user_line("gamma one") + before.substr(user_line("alpha one").size()));
             fs::last_write_time(f, stamp);
         },
         "gamma", {}},
        {"cut short", [](const fs::path& f) { fs::resize_file(f, user_line("alpha one").size()); }, "beta", {}},
        {"cut short", [](const fs::path& f) { fs::resize_file(f, user_line("alpha one").size()); }, "alpha", {1}},
        {"emptied", [](const fs::path& f) { fs::resize_file(f, 0); }, "alpha", {}},
        {"replaced by another file",
         [](const fs::path& f) {
             tarnlex::testing::write_file(f.string() + ".new", user_line("x") + user_line("gamma two"));
             fs::rename(f.string() + ".new", f);
         },
         "gamma", {2}},
        {"removed", [](const fs::path& f) { fs::remove(f); }, "alpha", {}},
    };
    for (const auto& c : cases) {
        tarnlex::testing::TempDir dir;
        const fs::path file = dir / "projects/-p/s.jsonl";
        tarnlex::testing::write_file(file, c.start.empty() ? before : c.start);
        tarnlex::testing::write_file(dir / "projects/-p/other.jsonl", user_line("unrelated"));
        SummedUp summed(dir / "projects");
        ASSERT_EQ(summed.made(), 2u);
        c.make(file);
        const auto hits = summed.search(c.query, 100);
        EXPECT_EQ(line_numbers(hits), c.lines) << c.change;
        for (const auto& hit : hits) EXPECT_EQ(hit.session_id, "s") << c.change;
        // Made again after the search, the summary stands for the file as it is now.
        summed.make();
        if (fs::exists(file)) {
            const auto read = search_projects(dir / "projects", c.query, 100);
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(line_numbers(summed.search(c.query, 100)), line_numbers(*read)) << c.change << ", made again";
        } else {
            EXPECT_EQ(summed.made(), 1u) << "the summary of a removed transcript goes";
        }
    }
}

// Lines that run across the blocks a summary is read in, one longer than a block among them, are
// summed up whole: the words at either end of each are found; a line appended after is numbered on
// from the line breaks counted over all the blocks.
TEST(TextSummaries, LinesAcrossReadBlocksAreSummedUpWhole) {
    auto line_of = [](const std::string& text) { return R"({"type":"user","message":{"content":")" + text + R"("}})" "\n"; };
    const std::string filler = line_of(std::string(1000, 'x'));
    std::string file;
    std::uint64_t lines = 0;
    std::vector<std::pair<std::string, std::uint64_t>> words;
    auto add = [&](const std::string& line) {
        file += line;
        ++lines;
    };
    auto fill_to = [&](std::size_t size) {
        while (file.size() + filler.size() < size) add(filler);
    };
    fill_to(limits::kSearchReadBlock - 600);
    add(line_of("alpha " + std::string(3000, 'x') + " omega"));
    words.push_back({"alpha", lines});
    words.push_back({"omega", lines});
    fill_to(2 * limits::kSearchReadBlock - 300);
    add(line_of("kappa " + std::string(limits::kSearchReadBlock + 3000, 'x') + " sigma"));
    words.push_back({"kappa", lines});
    words.push_back({"sigma", lines});
    add(filler);
    ASSERT_LT(file.find("alpha"), limits::kSearchReadBlock);
    ASSERT_GT(file.find("omega"), limits::kSearchReadBlock);
    ASSERT_LT(file.find("kappa"), 2 * limits::kSearchReadBlock);
    ASSERT_GT(file.find("sigma"), 3 * limits::kSearchReadBlock);
    tarnlex::testing::TempDir dir;
    tarnlex::testing::write_file(dir / "projects/-p/s.jsonl", file);
    SummedUp summed(dir / "projects");
    for (const auto& [word, line] : words)
        EXPECT_EQ(line_numbers(summed.search(word, 10)), std::vector<std::uint64_t>{line}) << word;
    std::ofstream(dir / "projects/-p/s.jsonl", std::ios::app) << line_of("final");
    EXPECT_EQ(line_numbers(summed.search("final", 10)), std::vector<std::uint64_t>{lines + 1});
}

// A transcript written within seconds of its summary being made may be written again within its
// time stamp's granularity, at the same size: such a summary stands only for the bytes it checks.
TEST(TextSummaries, ASummaryMadeRightAfterAWriteIsNotTrustedByItsStamp) {
    tarnlex::testing::TempDir dir;
    const fs::path file = dir / "projects/-p/s.jsonl";
    tarnlex::testing::write_file(file, user_line("alpha one") + user_line("beta two"));
    // Dated ahead, so that the summary is made within the margin however long it waits for a core.
    fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::minutes(10));
    TextSummaries summaries(dir / "summaries", TextSummaries::Yield::no);
    ASSERT_TRUE(search_projects(dir / "projects", "x", 10, std::nullopt, &summaries));
    summaries.wait_idle();
    ASSERT_EQ(testing::files_under(dir / "summaries"), 1u);
    const auto stamp = fs::last_write_time(file);
    std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << user_line("gamma one");
    fs::last_write_time(file, stamp);
    const auto hits = search_projects(dir / "projects", "gamma", 10, std::nullopt, &summaries);
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(line_numbers(*hits), std::vector<std::uint64_t>{1});
    summaries.wait_idle();
}

// The round no search asked for, as the application runs it a while after it starts: every
// transcript gets its summary, so that the first search already passes over those that cannot hold
// its query and finds what reading them all finds; a transcript that changed since is read again.
TEST(TextSummaries, ARoundBeforeAnySearchSumsUpEveryTranscript) {
    tarnlex::testing::TempDir dir;
    const fs::path projects = dir / "projects";
    tarnlex::testing::write_file(projects / "-a/one.jsonl", user_line("alpha beta") + user_line("gamma"));
    tarnlex::testing::write_file(projects / "-a/two.jsonl", user_line("delta epsilon"));
    tarnlex::testing::write_file(projects / "-b/three.jsonl", user_line("zeta alpha"));
    testing::date_back(projects);
    TextSummaries summaries(dir / "summaries", TextSummaries::Yield::no);
    claude_session_analysis::sum_up_projects(projects, summaries);
    summaries.wait_idle();
    EXPECT_EQ(testing::files_under(dir / "summaries"), 3u);
    for (const auto& [file, query, whole] : std::vector<std::tuple<fs::path, std::string, bool>>{
             {projects / "-a/one.jsonl", "epsilon", true},
             {projects / "-a/two.jsonl", "epsilon", false},
             {projects / "-b/three.jsonl", "alpha", false},
             {projects / "-b/three.jsonl", "gamma", true}}) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto unread = summaries.unread(file, fd, query);
        ::close(fd);
        EXPECT_EQ(unread.whole, whole) << file << " " << query;
    }
    tarnlex::testing::write_file(projects / "-a/two.jsonl", user_line("delta alpha"));
    testing::date_back(projects);
    const auto with = search_projects(projects, "alpha", 10, std::nullopt, &summaries);
    const auto without = search_projects(projects, "alpha", 10, std::nullopt, nullptr);
    ASSERT_TRUE(with && without);
    ASSERT_EQ(with->size(), 3u);
    for (std::size_t i = 0; i < with->size(); ++i)
        EXPECT_EQ(std::tie((*with)[i].session_id, (*with)[i].line_number), std::tie((*without)[i].session_id, (*without)[i].line_number));
    summaries.wait_idle();
}

// Summaries are the user's own: their folder 0700, each file 0600. One that is cut, of another
// version or not a summary at all is no summary: a search (here of the application started again)
// reads the transcript and the summary is made again.
TEST(TextSummaries, AreTheOwnersAloneAndAnUnreadableOneIsMadeAgain) {
    tarnlex::testing::TempDir dir;
    tarnlex::testing::write_file(dir / "projects/-p/s.jsonl", user_line("alpha one") + user_line("beta two"));
    SummedUp summed(dir / "projects");
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(summed.folder())) {
        if (entry.is_directory()) {
            EXPECT_EQ(tarnlex::testing::mode_of(entry.path()), 0700u) << entry.path();
        } else {
            EXPECT_EQ(tarnlex::testing::mode_of(entry.path()), 0600u) << entry.path();
            files.push_back(entry.path());
        }
    }
    ASSERT_EQ(files.size(), 1u);
    const fs::path summary = files[0];
    const std::string whole = tarnlex::testing::read_file(summary);
    const std::vector<std::pair<std::string, std::string>> spoiled = {
        {"cut", whole.substr(0, whole.size() - 8)},
        {"cut inside its head", whole.substr(0, 20)},
        {"one byte longer", whole + "x"},
        {"empty", ""},
        {"of another version", "TLXSUM0" + whole.substr(7)},
    };
    for (const auto& [how, bytes] : spoiled) {
        tarnlex::testing::write_file(summary, bytes);
        testing::date_back(dir / "projects");
        TextSummaries started_again(summed.folder() / "summaries", TextSummaries::Yield::no);
        const auto hits = search_projects(dir / "projects", "beta", 10, std::nullopt, &started_again);
        ASSERT_TRUE(hits) << hits.error();
        EXPECT_EQ(line_numbers(*hits), std::vector<std::uint64_t>{2}) << how;
        started_again.wait_idle();
        EXPECT_EQ(tarnlex::testing::read_file(summary).size(), whole.size()) << how << ": made again";
    }
}

// Transcripts appended to, cut, rewritten, replaced and removed while searches read them and the
// summaries are made: nothing fails and every hit is a line of a text holding the query.
TEST(TextSummaries, TranscriptsChangingUnderSearchesAndSummaries) {
    tarnlex::testing::TempDir dir;
    const fs::path projects = dir / "projects";
    std::string base;
    for (int i = 0; i < 400; ++i) base += user_line(i % 7 == 0 ? "needle " + std::to_string(i) : "hay " + std::to_string(i));
    for (int f = 0; f < 4; ++f) tarnlex::testing::write_file(projects / "-p" / ("s" + std::to_string(f) + ".jsonl"), base);
    SummedUp summed(projects);
    std::atomic<bool> done{false};
    std::jthread writer([&] {
        for (int round = 0; round < 300; ++round) {
            const fs::path file = projects / "-p" / ("s" + std::to_string(round % 4) + ".jsonl");
            switch (round % 5) {
                case 0: std::ofstream(file, std::ios::app) << user_line("needle appended") << user_line("hay"); break;
                case 1: {
                    std::error_code ec;
                    fs::resize_file(file, base.size() / 3, ec);
                    break;
                }
                case 2: std::ofstream(file, std::ios::binary | std::ios::trunc) << base.substr(0, base.size() / 2) << "{\"type\":\"us"; break;
                case 3:
                    tarnlex::testing::write_file(file.string() + ".new", base);
                    fs::rename(file.string() + ".new", file);
                    break;
                default: {
                    std::error_code ec;
                    fs::remove(file, ec);
                    tarnlex::testing::write_file(file, user_line("hay") + user_line("needle again"));
                }
            }
        }
        done = true;
    });
    std::size_t searches = 0;
    while (!done || searches < 5) {
        for (const auto& hit : summed.search("needle", 1000)) {
            ASSERT_NE(hit.snippet.find("needle"), std::string::npos) << hit.snippet;
            ASSERT_GE(hit.line_number, 1u);
        }
        ++searches;
    }
    writer.join();
    // Once still, the search with the summaries finds what reading every transcript finds.
    summed.make();
    const auto read = search_projects(projects, "needle", 1000);
    ASSERT_TRUE(read) << read.error();
    const auto with = summed.search("needle", 1000);
    ASSERT_EQ(with.size(), read->size());
    for (std::size_t i = 0; i < with.size(); ++i) EXPECT_EQ(to_json(with[i]), to_json((*read)[i]));
}

}  // namespace
}  // namespace tarnlex::transcripts
