/*
 * Tests the parts of the environment probe that work on plain strings, with no host or connection.
 * Sample shell output goes through parse_env_probe_output, which yields both the report for the
 * user and the cache for later commands, and the report then goes on to to_json. The other tests
 * check version words, PATH cleaning and the generated script text.
 */
#include <gtest/gtest.h>

#include "ssh/env_probe.h"

namespace tarnlex::ssh {
namespace {

TEST(EnvProbeParse, VersionWords) {
    // A leading v, brackets and words before the number are dropped, while a suffix such as -alpha
    // stays. "1.x" must give an empty string, not a partial "1".
    struct Case {
        std::string text, version;
    } cases[] = {
        {"codex-cli 0.54.0", "0.54.0"}, {"v18.19.0", "18.19.0"},  {"(1.0.2)", "1.0.2"},
        {"tool 0.54.0-alpha", "0.54.0-alpha"}, {"git version 2.39.5", "2.39.5"}, {"no version here", ""},
        {"1.x", ""}, {"2.0.1 (Claude Code)", "2.0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_version(c.text), c.version) << c.text;
}

TEST(EnvProbeParse, PathNormalisation) {
    // The relative "bin", the empty entry and the second /a disappear, blanks around /b are
    // trimmed, and the first occurrence fixes the order.
    EXPECT_EQ(normalize_path("/a:bin: /b :/a::/c"), "/a:/b:/c");
    EXPECT_EQ(normalize_path(""), "/usr/local/bin:/usr/bin:/bin");
    std::string huge;
    for (int i = 0; i < 2000; ++i) huge += "/dir" + std::to_string(i) + ":";
    // The 2000 entries add up to 16890 bytes, about twice the limit, so the result has to be
    // shortened.
    EXPECT_LT(normalize_path(huge).size(), 8192u);
}

TEST(EnvProbeParse, MarkersToReport) {
    // The evil tool line stands before __BEGIN__, as a login greeting could, and must not be read
    // as a result. The short line lacks a field, and bun has an empty path.
    std::string out =
        "welcome from .bashrc __TOOL__evil|/x|9.9\n__BEGIN__\n__HOME__=/home/u \n__UID__=0\n__DISTRO_ID__=ubuntu\n"
        "__DISTRO_LIKE__=debian\n__LOGIN_SHELL__=/bin/bash\n__SHELL_MODE__=-l -i\n__SHELL_PATH__=/usr/bin:/home/u/.local/bin/\n"
        "__DIR__=/home/u/.npm-global/bin\n__NPM_BIN__=/usr/bin/npm\n__NPM_PREFIX__=/home/u/.npm-global/\n"
        "__PROBE_PATH__=/home/u/.npm-global/bin:/usr/bin:bin:/usr/bin\n__OVERRIDE_USED__claude\n__OVERRIDE_MISSING__codex\n"
        "__TOOL__node|/usr/bin/node|v20.1.0\n__TOOL__npm|/home/u/.npm-global/bin/npm|10.2.0\n__TOOL__git|/opt/git/bin/git|git version 2.40.1\n"
        "__TOOL__claude|/opt/claude|2.0.1 (Claude Code)\n__TOOL__codex|/usr/bin/codex|codex-cli 0.54.0\n__TOOL__bun||\n"
        "__TOOL__short|x\n__END__\n";
    auto exes = probe_executables({"claude", "codex", "node", "bad name"});
    ASSERT_EQ(exes.size(), 8u);
    auto [r, cache] = parse_env_probe_output(out, exes);
    EXPECT_EQ(r.home_dir, "/home/u ");
    EXPECT_TRUE(r.is_root);
    EXPECT_EQ(r.distro_id, "ubuntu");
    EXPECT_EQ(r.distro_family, "debian");
    EXPECT_EQ(r.shell_probe_mode, "-l -i");
    EXPECT_EQ(r.resolved_path, "/home/u/.npm-global/bin:/usr/bin");
    EXPECT_EQ(r.npm_prefix, "/home/u/.npm-global/");
    auto tool = [&](const std::string& name) {
        for (const auto& t : r.tools)
            if (t.tool == name) return t;
        // A name missing from the report also comes back as not installed, so the checks on "bad
        // name" and "evil" accept either outcome.
        return ToolDetection{};
    };
    EXPECT_EQ(tool("node").source, "login-shell");
    EXPECT_EQ(tool("node").version, "20.1.0");
    EXPECT_EQ(tool("npm").source, "npm-prefix");
    // git lies in neither the login shell's folders nor the npm prefix, which leaves "scan". An
    // override decides the source before any folder does: codex is found in /usr/bin, yet reads
    // "custom-missing" because its override was not there.
    EXPECT_EQ(tool("git").source, "scan");
    EXPECT_EQ(tool("claude").source, "custom");
    EXPECT_EQ(tool("codex").source, "custom-missing");
    EXPECT_TRUE(tool("codex").installed);
    EXPECT_FALSE(tool("bun").installed);
    EXPECT_FALSE(tool("bun").source);
    EXPECT_FALSE(tool("bad name").installed);
    EXPECT_FALSE(tool("evil").installed);
    EXPECT_EQ(cache.detected_paths.at("node"), "/usr/bin/node");
    EXPECT_EQ(cache.npm_bin, "/usr/bin/npm");
    auto json = to_json(r);
    EXPECT_EQ(json.begin().key(), "homeDir");
    EXPECT_TRUE(json["tools"][2]["path"].is_null());  // bun
}

TEST(EnvProbeParse, DistroFamiliesAndUnknownUid) {
    auto family = [](std::string id) {
        // With DISTRO_LIKE empty, the family must come from the id alone. An id without a known
        // family gives the word "unknown", but an id of "unknown" leaves both fields unset.
        auto out = "__BEGIN__\n__DISTRO_ID__=" + id + "\n__DISTRO_LIKE__=\n__UID__=unknown\n";
        return parse_env_probe_output(out, {}).first;
    };
    EXPECT_EQ(family("arch").distro_family, "unknown");
    EXPECT_EQ(family("rocky").distro_family, "rhel");
    EXPECT_FALSE(family("unknown").distro_family);
    EXPECT_FALSE(family("unknown").distro_id);
    EXPECT_FALSE(family("arch").is_root);
}

TEST(EnvProbeParse, ScriptQuotesOverridesAndProbesOnlySafeNames) {
    auto script = env_probe_script({"node", "bad name", "x;rm"}, {{"node", " /opt/it's/node "}, {"git", "relative"}});
    // Names are put unquoted into the loop's word list, where a blank would make two names and a
    // semicolon would end the list, so such names are left out.
    EXPECT_NE(script.find("for t in node; do"), std::string::npos);
    EXPECT_NE(script.find("'node') printf '%s' '/opt/it'\\''s/node' ;;"), std::string::npos);
    EXPECT_EQ(script.find("relative"), std::string::npos);
}

}  // namespace
}  // namespace tarnlex::ssh
