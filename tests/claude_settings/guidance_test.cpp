// Guidance blocks in the instance's CLAUDE.md and AGENTS.md.
#include <openssl/evp.h>

#include "claude_settings/fixture.h"
#include "claude_settings/guidance.h"
#include "core/json_utils.h"

namespace tarnlex::claude_settings::test {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

class GuidanceTest : public ClaudeSettingsTest {
protected:
    fs::path claude_md() const { return config() / "CLAUDE.md"; }
    fs::path backup() const { return config() / "CLAUDE.md.tarnlex.bak"; }
    // Applies a body to the instance's own CLAUDE.md and returns the whole file as it then stands.
    // A failure is reported without stopping the test, so the comparison that follows shows the
    // unchanged content too.
    std::string apply(const std::string& body) {
        auto written = apply_guidance(GuidanceKind::ClaudeCode, claude_md().string(), body);
        EXPECT_TRUE(written) << written.error();
        return read_file(claude_md());
    }
};

TEST_F(GuidanceTest, VersionMarkerTable) {
    struct Case {
        std::string text;
        std::string state;
    };
    const std::string end = "\nbody\n<!-- TARNLEX:GUIDANCE:END -->";
    // Version 6 is the current one. Versions compare as numbers: v10 is newer than v6, though as
    // text it would sort before it. A marker whose version cannot be read counts as outdated: no
    // blank after the number, a capital V, no v, or 99999999999, which is beyond 32 bits. Without
    // an END line there is no block at all, whatever the version.
    const Case cases[] = {
        {"<!-- TARNLEX:GUIDANCE:BEGIN v5 -->" + end, "outdated"},
        {"<!-- TARNLEX:GUIDANCE:BEGIN v6 -->" + end, "up_to_date"},
        {"<!-- TARNLEX:GUIDANCE:BEGIN v7 -->" + end, "up_to_date"},
        {"<!-- TARNLEX:GUIDANCE:BEGIN v10 -->" + end, "up_to_date"},
        {"<!-- TARNLEX:GUIDANCE:BEGIN v6-->" + end, "outdated"},
        {"<!-- TARNLEX:GUIDANCE:BEGIN V6 -->" + end, "outdated"},
        {"<!-- TARNLEX:GUIDANCE:BEGIN 6 -->" + end, "outdated"},
        {"<!-- TARNLEX:GUIDANCE:BEGIN" + end, "outdated"},
        {"<!-- TARNLEX:GUIDANCE:BEGIN v99999999999 -->" + end, "outdated"},
        {"<!-- TARNLEX:GUIDANCE:BEGIN v6 -->\nno end", "no_block"},
        {"just notes", "no_block"},
        {"\xff\xfe not text", "missing"},
    };
    for (const auto& c : cases) {
        write_file(claude_md(), c.text);
        auto target = guidance_target(GuidanceKind::ClaudeCode);
        ASSERT_TRUE(target) << target.error();
        EXPECT_EQ(target->state, c.state) << c.text;
        // A file that is not valid text is reported like an absent one, with empty content, so its
        // bytes are never shown as if they were text.
        EXPECT_EQ(target->current_content, c.state == "missing" ? "" : c.text);
    }
    fs::remove(claude_md());
    EXPECT_EQ(guidance_target(GuidanceKind::ClaudeCode)->state, "missing");
    // Cursor has no file of its own to inspect, so asking for its target is an error and not a
    // state.
    EXPECT_EQ(guidance_target(GuidanceKind::Cursor).error(), "Cursor 无全局记忆文件，请用复制方式写入项目 AGENTS.md");
    EXPECT_EQ(guidance_target(GuidanceKind::Codex)->guidance_path, (codex_home() / "AGENTS.md").string());
}

TEST_F(GuidanceTest, BlockBetweenParagraphsIsReplacedByteForByte) {
    // The mixed line endings and the runs of blank lines are deliberate: any tidying of the text
    // around the block would show up in the comparison.
    const std::string before = "# Mine\r\n\r\nfirst paragraph\n\n\n";
    const std::string after = "\n\n  last paragraph\n";
    const std::string old = before + "<!-- TARNLEX:GUIDANCE:BEGIN v5 -->\nold body\n<!-- TARNLEX:GUIDANCE:END -->" + after;
    write_file(claude_md(), old);
    // The body is trimmed at both ends, so "\n  new body \n\n" becomes "new body" between the
    // markers, and the marker moves from v5 to v6.
    EXPECT_EQ(apply("\n  new body \n\n"),
              before + "<!-- TARNLEX:GUIDANCE:BEGIN v6 -->\nnew body\n<!-- TARNLEX:GUIDANCE:END -->" + after);
    // The backup holds the whole file as it was before the write, not just the replaced block.
    EXPECT_EQ(read_file(backup()), old);
    EXPECT_EQ(guidance_target(GuidanceKind::ClaudeCode)->state, "up_to_date");
}

TEST_F(GuidanceTest, AppendingToEmptyAndToText) {
    const std::string block = "<!-- TARNLEX:GUIDANCE:BEGIN v6 -->\nB\n<!-- TARNLEX:GUIDANCE:END -->";
    EXPECT_EQ(apply("B"), block + "\n");  // absent file
    // Neither an absent nor an empty file has content to lose, so no backup is made for either.
    EXPECT_FALSE(fs::exists(backup()));
    write_file(claude_md(), "");
    EXPECT_EQ(apply("B"), block + "\n");
    EXPECT_FALSE(fs::exists(backup()));
    write_file(claude_md(), "notes\n\n\n");
    // The three line ends after "notes" shrink to two, leaving exactly one blank line before the
    // block. This differs from replacing a block, where the surrounding text stays as it is.
    EXPECT_EQ(apply("B"), "notes\n\n" + block + "\n");
    // An unterminated block is no block: a second, whole one is appended.
    const std::string open = "<!-- TARNLEX:GUIDANCE:BEGIN v5 -->\nhalf";
    write_file(claude_md(), open);
    const std::string text = apply("B");
    EXPECT_EQ(text, open + "\n\n" + block + "\n");
    // The search starts at the first BEGIN, here the unterminated one at offset 0, and runs to the
    // END of the appended block. The range therefore spans both blocks. Its second value is one
    // past the END marker, which is the index of the final line end, hence size minus one.
    auto range = find_managed_block(text);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->first, 0u);
    EXPECT_EQ(range->second, text.size() - 1);
}

TEST_F(GuidanceTest, OnlyTheInstancesOwnFileIsWritten) {
    // The caller passes a path, but it has to match the one the instance itself works out. Any
    // other is refused before a file or folder is made.
    const fs::path other = root() / "other" / "CLAUDE.md";
    auto refused = apply_guidance(GuidanceKind::ClaudeCode, other.string(), "B");
    EXPECT_EQ(refused.error(),
              "非法的指令文件目标（不等于当前实例路径 " + claude_md().string() + "）: " + other.string());
    EXPECT_FALSE(fs::exists(other));
    // The same path in another spelling is the same file.
    auto same = apply_guidance(GuidanceKind::ClaudeCode, (config() / "." / "CLAUDE.md").string(), "B");
    // The extra "." step disappears when the paths are normalised, so a comparison of the raw
    // strings would wrongly refuse this one.
    EXPECT_TRUE(same) << same.error();
    EXPECT_EQ(apply_guidance(GuidanceKind::Cursor, "x", "B").error(), "Cursor 不支持写盘，请复制到项目 AGENTS.md");
    // Codex: AGENTS.md in the Codex home, its folder made.
    auto codex = apply_guidance(GuidanceKind::Codex, (codex_home() / "AGENTS.md").string(), "C");
    // The fixture does not create the Codex home, so success means the write made the folder. The
    // result is the path written.
    ASSERT_TRUE(codex) << codex.error();
    EXPECT_EQ(*codex, (codex_home() / "AGENTS.md").string());
}

TEST_F(GuidanceTest, ATextThatIsNotUtf8IsKept) {
    // The byte E9 opens a three-byte sequence in UTF-8, and the blank after it cannot continue
    // one, so the text is invalid.
    const std::string bytes = "caf\xe9 notes";
    write_file(claude_md(), bytes);
    auto refused = apply_guidance(GuidanceKind::ClaudeCode, claude_md().string(), "B");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("IO 错误: ", 0), 0u);
    // The refusal comes before anything is written: the bytes stay the same and there is no backup
    // either.
    EXPECT_EQ(read_file(claude_md()), bytes);
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(GuidanceTest, TextFingerprintAndSignature) {
    for (auto kind : {GuidanceKind::ClaudeCode, GuidanceKind::Codex, GuidanceKind::Cursor}) {
        const std::string text = guidance_text(kind);
        EXPECT_EQ(text.rfind("# Tarnlex · AI 协作规则（由 Tarnlex 自动写入，勿手改本区块内部）", 0), 0u);
        EXPECT_NE(text.find("你已接入 **Tarnlex** 的 MCP 服务。本段"), std::string::npos);
        // No opening braces of a template placeholder may remain in the finished text.
        EXPECT_EQ(text.find("{{"), std::string::npos);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
        // The fingerprint is the first four bytes of the text's SHA-256 digest as eight lower-case
        // hex digits. It is worked out here independently, so any change to the text changes it.
        EXPECT_EQ(guidance_fingerprint(kind), fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]));
    }
    EXPECT_NE(guidance_text(GuidanceKind::ClaudeCode), guidance_text(GuidanceKind::Codex));
    // The signature joins the version with the Claude Code and Codex fingerprints, so a change to
    // either text makes a new one. The Cursor text is not part of it.
    EXPECT_EQ(guidance_notice_signature(), "v6-" + guidance_fingerprint(GuidanceKind::ClaudeCode) + "-" +
                                               guidance_fingerprint(GuidanceKind::Codex));
}

TEST_F(GuidanceTest, NoticeListsOutdatedTargetsUntilThisSignatureIsDismissed) {
    auto notice = guidance_update_notice(&db());
    EXPECT_FALSE(notice.should_prompt);  // missing files are not listed
    EXPECT_TRUE(notice.outdated.empty());
    write_file(claude_md(), "<!-- TARNLEX:GUIDANCE:BEGIN v5 -->\nx\n<!-- TARNLEX:GUIDANCE:END -->");
    // Already at v6, so only the Claude Code file is listed below.
    write_file(codex_home() / "AGENTS.md", "<!-- TARNLEX:GUIDANCE:BEGIN v6 -->\nx\n<!-- TARNLEX:GUIDANCE:END -->");
    notice = guidance_update_notice(&db());
    EXPECT_TRUE(notice.should_prompt);
    // Compared as text from an ordered object, so the order of the keys is checked as well as
    // their values.
    EXPECT_EQ(core::dump_json(to_json(notice)),
              core::dump_json(nlohmann::ordered_json({{"shouldPrompt", true},
                                      {"signature", guidance_notice_signature()},
                                      {"outdated", {{{"kind", "claude_code"}, {"label", "Claude Code"},
                                                     {"guidancePath", claude_md().string()}}}}})));
    // Dismissing a different signature does not silence the current notice.
    ASSERT_TRUE(dismiss_guidance_notice(db(), "v5-old"));
    EXPECT_TRUE(guidance_update_notice(&db()).should_prompt);
    ASSERT_TRUE(dismiss_guidance_notice(db(), guidance_notice_signature()));
    EXPECT_FALSE(guidance_update_notice(&db()).should_prompt);
    // Dismissal only stops the prompt; the outdated file is still listed.
    EXPECT_EQ(guidance_update_notice(&db()).outdated.size(), 1u);
}

}  // namespace
}  // namespace tarnlex::claude_settings::test
