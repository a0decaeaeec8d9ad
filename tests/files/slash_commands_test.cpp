// The slash-command scan over real folders: sources per tool, front matter, skills, arguments.
#include <gtest/gtest.h>

#include "files/slash_commands.h"
#include "support/temp_dir.h"

namespace tarnlex::files {
namespace {

using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

// Keeps the order of the scan, so the comparisons below also check that commands come back sorted
// by name, whichever folder they were found in.
std::vector<std::string> names_of(const std::vector<ProjectCommand>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.name);
    return out;
}

TEST(SlashCommands, DescriptionsFromHeadingsAndFrontMatter) {
    struct Case {
        std::string text, description;
    };
    // A non-empty description in the front matter wins, and of several the last non-empty one
    // counts, without its quotes: "first", then "second", then an empty line gives "second".
    // Without one, the first non-blank body line serves, stripped of its heading marks. Front
    // matter that is never closed leaves no body, so the result is empty.
    const std::vector<Case> cases = {
        {"\n\n# Deploy the app\nbody", "Deploy the app"},
        {"---\ndescription: first\ndescription: \"second\"\ndescription:\n---\nbody", "second"},
        {"---\nallowed-tools: x\n---\n\n## Review it\n", "Review it"},
        {"---\nname: x\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(read_command_description(c.text), c.description) << c.text;
}

TEST(SlashCommands, ArgumentHints) {
    struct Case {
        std::string text;
        bool takes;
    };
    // Either a non-empty hint in the front matter or a placeholder in the body is enough. "$10" is
    // not "$1" followed by a zero, and placeholders inside code fences do not count. A fence
    // closes with its own kind of mark: the backticks inside the tilde block do not end it, so its
    // "$1" stays hidden, while the "$3" after a closed fence is seen.
    const std::vector<Case> cases = {
        {"---\nargument-hint: '[file]'\n---\n", true},
        {"---\nargument-hint: ''\n---\n", false},
        {"Fix $ARGUMENTS now", true},
        {"Use {{args}}", true},
        {"Run $1 and $2", true},
        {"Cost $10 only", false},
        {"```sh\necho $1\n```\nplain", false},
        {"~~~\n```\n$1\n~~~\n", false},
        {"```\n$1\n```\nthen $3", true},
    };
    for (const auto& c : cases) EXPECT_EQ(read_command_argument_hint(c.text), c.takes) << c.text;
}

TEST(SlashCommands, SourcesPerToolFirstWinsAndSkillsNeedInvocable) {
    TempDir dir;
    const auto p = dir / "proj";
    const auto home = dir / "home";
    write_file(p / ".claude/commands/deploy.md", "# Deploy\n");
    // The extension is matched as written, so this file is missing from the single result below.
    write_file(p / ".claude/commands/UPPER.MD", "x");
    // The argument and the different heading make this file distinguishable from the one of the
    // same name in the home folder, so the checks on grok[0] prove which of them won.
    write_file(p / ".grok/commands/deploy.md", "# From grok project\n$1");
    write_file(dir / "grok-home/commands/deploy.md", "# From grok home\n");
    write_file(dir / "grok-home/commands/zeta.md", "# Z\n");
    // A skill takes its name from its folder, and the flag is accepted in quotes and in any case.
    write_file(p / ".grok/skills/lint/SKILL.md", "---\nuser-invocable: \"TRUE\"\ndescription: Lints\n---\n");
    // The first value of the flag decides here, so the later "true" does not bring the skill back.
    // Descriptions work the other way round.
    write_file(p / ".grok/skills/hidden/SKILL.md", "---\nuser-invocable: false\nuser-invocable: true\n---\n");
    // The flag stands after the closing dashes and is therefore body text, which leaves this skill
    // out.
    write_file(p / ".grok/skills/late/SKILL.md", "---\nname: late\n---\nuser-invocable: true\n");
    // A TOML file that cannot be parsed is still listed by its name, with an empty description,
    // and does not stop the scan.
    write_file(p / ".gemini/commands/broken.toml", "description = [unclosed");
    write_file(p / ".gemini/commands/good.toml", "description = \"Good one\"\nprompt = \"{{args}}\"\n");
    write_file(dir / "gemini-home/commands/good.toml", "description = \"home\"\n");
    CommandHomes homes{dir / "codex-home", dir / "gemini-home", dir / "grok-home", std::nullopt, home};

    // Without a tool name the scan reads the .claude folder; the grok and gemini files in the same
    // project must not show up.
    auto claude = scan_project_commands(p.string(), std::nullopt, homes);
    ASSERT_EQ(claude.size(), 1u);
    EXPECT_EQ(to_json(claude[0]).dump(),
              R"({"name":"deploy","description":"Deploy","file_path":")" + (p / ".claude/commands/deploy.md").string() +
                  R"(","takes_args":false})");

    auto grok = scan_project_commands(p.string(), "grok", homes);
    // "deploy" appears once although two folders have it, and "zeta" shows that the home folder is
    // still read after the project's.
    EXPECT_EQ(names_of(grok), (std::vector<std::string>{"deploy", "lint", "zeta"}));
    EXPECT_EQ(grok[0].description, "From grok project");
    EXPECT_TRUE(grok[0].takes_args);
    EXPECT_EQ(grok[1].description, "Lints");
    EXPECT_EQ(grok[1].file_path, (p / ".grok/skills/lint/SKILL.md").string());

    auto gemini = scan_project_commands(p.string(), "gemini", homes);
    EXPECT_EQ(names_of(gemini), (std::vector<std::string>{"broken", "good"}));
    EXPECT_EQ(gemini[0].description, "");
    EXPECT_EQ(gemini[1].description, "Good one");
    // For TOML commands the placeholder is looked for in the prompt, here "{{args}}".
    EXPECT_TRUE(gemini[1].takes_args);

    // CodeBuddy's and Pi's user folders come from the homes given; without one, the project's own.
    write_file(dir / "cb-home/commands/buddy.md", "Buddy\n");
    write_file(dir / "pi-home/prompts/pp.md", "P\n");
    write_file(p / ".pi/prompts/local.md", "L\n");
    homes.codebuddy = dir / "cb-home";
    homes.pi = dir / "pi-home";
    EXPECT_EQ(names_of(scan_project_commands(p.string(), "codebuddy", homes)), (std::vector<std::string>{"buddy"}));
    EXPECT_EQ(names_of(scan_project_commands(p.string(), "pi", homes)), (std::vector<std::string>{"local", "pp"}));
    // With the user folder gone "pp" disappears and "local" stays, so the two came from different
    // places.
    homes.pi.reset();
    EXPECT_EQ(names_of(scan_project_commands(p.string(), "pi", homes)), (std::vector<std::string>{"local"}));
}

}  // namespace
}  // namespace tarnlex::files
