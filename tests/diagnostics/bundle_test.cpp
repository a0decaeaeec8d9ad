#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>
#include <zip.h>

#include "diagnostics/bundle.h"
#include "diagnostics/redact.h"
#include "support/temp_dir.h"

namespace tarnlex::diagnostics {
namespace {

namespace fs = std::filesystem;

// Every member of an archive, by name, with its content; none when it is not a valid archive.
std::optional<std::map<std::string, std::string>> read_archive(const fs::path& path) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!za) return std::nullopt;
    std::map<std::string, std::string> out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        std::string data(st.size, '\0');
        if (st.size) zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        out[st.name] = data;
    }
    zip_close(za);
    return out;
}

TEST(Bundle, HoldsTheReportAndEveryDotLogFileOfTheFolder) {
    testing::TempDir dir;
    const auto logs = dir / "logs";
    testing::write_file(logs / "tarnlex-startup.log", "line 1\nline 2\n");
    testing::write_file(logs / "tarnlex-forensics.old.log", "old\n");
    testing::write_file(logs / "trace.LOG", "upper case\n");
    testing::write_file(logs / "notes.log.1", "rotated\n");
    testing::write_file(logs / "sub" / "nested.log", "nested\n");
    fs::create_directories(logs / "folder.log");
    std::string big;
    for (int i = 0; i < 200000; ++i) big += "row " + std::to_string(i) + " nothing secret here\n";
    testing::write_file(logs / "big.log", big);

    const auto zip = dir / "bundle.zip";
    auto count = export_diagnostic_bundle(zip, std::string("  report body \n"), logs);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 4u);
    auto members = read_archive(zip);
    ASSERT_TRUE(members);
    EXPECT_EQ(members->size(), 4u);
    EXPECT_EQ(members->at("diagnostic-report.txt"), "  report body \n") << "the report is kept untrimmed";
    EXPECT_EQ(members->at("tarnlex-startup.log"), "line 1\nline 2\n");
    EXPECT_EQ(members->at("tarnlex-forensics.old.log"), "old\n");
    EXPECT_EQ(members->at("big.log"), big) << "a log larger than a piece arrives whole";
}

TEST(Bundle, ABlankReportAndAMissingFolderGiveAValidEmptyArchive) {
    testing::TempDir dir;
    const auto zip = dir / "empty.zip";
    auto count = export_diagnostic_bundle(zip, std::string(" \n\t "), dir / "no-such-folder");
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 0u);
    auto members = read_archive(zip);
    ASSERT_TRUE(members) << "an empty archive is still a ZIP";
    EXPECT_TRUE(members->empty());
}

TEST(Bundle, APathThatCannotBeCreatedIsRefusedWithTheSystemText) {
    testing::TempDir dir;
    auto missing = export_diagnostic_bundle(dir / "no" / "such" / "b.zip", std::nullopt, dir.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "创建压缩包失败: No such file or directory");
    if (::geteuid() != 0) {
        fs::create_directories(dir / "locked");
        ::chmod((dir / "locked").c_str(), 0500);
        auto denied = export_diagnostic_bundle(dir / "locked" / "b.zip", std::nullopt, dir.path());
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error(), "创建压缩包失败: Permission denied");
    }
}

TEST(Bundle, SecretsInReportAndLogsAreRedacted) {
    testing::TempDir dir;
    const auto logs = dir / "logs";
    std::string log = "start\n";
    // Put a key right across the boundary of the pieces the stream is read in.
    log += std::string(256 * 1024 - 20, 'x') + "\nkey sk-ant-api03-AAAAAAAAAAAAAAAAAAAA here\n";
    testing::write_file(logs / "a.log", log);
    auto count = export_diagnostic_bundle(dir / "b.zip", std::string("Authorization: Bearer abcdefghijklmnop\n"), logs);
    ASSERT_TRUE(count) << count.error();
    auto members = read_archive(dir / "b.zip");
    ASSERT_TRUE(members);
    EXPECT_EQ(members->at("a.log").find("sk-ant"), std::string::npos);
    EXPECT_NE(members->at("a.log").find("key [redacted] here"), std::string::npos);
    EXPECT_EQ(members->at("diagnostic-report.txt").find("abcdefghijklmnop"), std::string::npos);
}

TEST(Redact, KeysTokensPasswordsAndUrlsLoseTheirSecretsOnly) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Authorization: Bearer eyJhbGciOiJI.abc.def", "Authorization: [redacted] [redacted]"},
        {"export ANTHROPIC_API_KEY=sk-ant-api03-abcdefghijkl", "export ANTHROPIC_API_KEY=[redacted]"},
        {"{\"access_token\": \"ya29.a0AfH6SMB\", \"expires_in\": 3599}", "{\"access_token\": \"[redacted]\", \"expires_in\": 3599}"},
        {"proxy http://user:hunter22@127.0.0.1:7890 ok", "proxy http://user:[redacted]@127.0.0.1:7890 ok"},
        {"password=abc", "password=abc"},  // too short to be a secret worth hiding
        {"key AIzaSyA1234567890abcdefghijklmnopq end", "key [redacted] end"},
        {"nothing to see: tokens counted 42", "nothing to see: tokens counted 42"},
        {"setup 完成 in 12 ms", "setup 完成 in 12 ms"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarnlex::diagnostics
