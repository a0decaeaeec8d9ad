// Built programs and loose scripts: which files are proposed, in what order, with what rebuild,
// and the ports scripts name.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/child_process.h"
#include "core/text.h"
#include "project_task/scanner/scanner.h"
#include "project_task/task_suite.h"

namespace tarnlex::project_task::scanner {
namespace {

using tarnlex::testing::TempDir;
using test::write_tree;

namespace fs = std::filesystem;

// A copy of a real ELF program, executable.
void put_program(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file("/bin/true", path, fs::copy_options::overwrite_existing);
    // The mode becomes read, write and execute for the owner. The write bit lets a later copy
    // replace the file, as the launch test does.
    fs::permissions(path, fs::perms::owner_all);
}

std::vector<std::string> names_of(const Candidates& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.name);
    return out;
}

// Keeps the candidates whose name contains the given part, in their original order and as copies,
// so the order checks in the tests still speak about the scan itself.
Candidates only(const Candidates& list, std::string_view name_part) {
    Candidates out;
    for (const auto& c : list)
        if (c.name.find(name_part) != std::string::npos) out.push_back(c);
    return out;
}

// All ten files are real executables, so the names decide: six plain programs compete for five
// places, while the Qt tools, the test program and the library must not take one.
TEST(BuiltPrograms, AtMostFiveAndNeverToolsTestsOrLibraries) {
    TempDir tmp;
    for (const char* name : {"a1", "a2", "a3", "a4", "a5", "a6", "windeployqt", "QtTool", "unit_tests", "libx.so"})
        put_program(tmp / "build/Release" / name);
    write_tree(tmp.path(), {{"build/Release/notes", "text"}});
    // With the execute bit but text inside, this file shows that the permission alone does not
    // make a built program.
    fs::permissions(tmp / "build/Release/notes", fs::perms::owner_all);
    auto got = scan_project(tmp.path().string());
    ASSERT_TRUE(got);
    auto launches = only(*got, "（已构建）");
    ASSERT_EQ(launches.size(), 5u);
    for (const auto& c : launches) {
        // Which five of the six are kept is left open; each one must come from the a1 to a6 group.
        EXPECT_TRUE(c.name.starts_with("启动 a")) << c.name;
        EXPECT_TRUE(c.source.starts_with("build/Release/a"));
    }
}

TEST(BuiltPrograms, CmakeRebuildUsesTheCachedProgramAndTree) {
    TempDir tmp;
    // The cache names this copy by its full path, so it has to exist and be executable for the
    // rebuild to use it.
    put_program(tmp / "tools/cmake");
    write_tree(tmp.path(), {
        {"CMakeLists.txt", "project(x)\n"},
        {"build/CMakeCache.txt", "CMAKE_COMMAND:INTERNAL=" + (tmp / "tools/cmake").string() + "\n"},
    });
    put_program(tmp / "build/Release/app");
    auto got = scan_project(tmp.path().string());
    ASSERT_TRUE(got);
    auto programs = only(*got, " app");
    // The rebuild comes before the plain launch of the same program, and both are offered.
    ASSERT_EQ(names_of(programs), (std::vector<std::string>{"构建 + 启动 app", "启动 app（已构建）"}));
    EXPECT_EQ(programs[0].source, "cmake build + build/Release/app");
    // The expected text quotes the cmake path with the same shell_quote, so the check holds
    // wherever the temporary folder lies.
    EXPECT_TRUE(programs[0].command.starts_with("cmake=" + core::shell_quote((tmp / "tools/cmake").string()) +
                                                "; app=\"$(pwd -P)\"/'build/Release/app'; "))
        << programs[0].command;
    EXPECT_NE(programs[0].command.find("\"$cmake\" --build 'build' --config 'Debug'"), std::string::npos);
    EXPECT_EQ(programs[1].source, "build/Release/app");
}

// gui holds a .pro file, so its program gets a rebuild with make. cli has no project file, so tool
// is offered as a plain launch. The rebuild's source is relative to gui, because the command first
// changes into that folder.
TEST(BuiltPrograms, QmakeRebuildAndPlainLaunchInASubFolder) {
    TempDir tmp;
    write_tree(tmp.path(), {{"gui/app.pro", ""}});
    put_program(tmp / "gui/bin/viewer");
    put_program(tmp / "cli/out/tool");
    auto got = scan_project(tmp.path().string());
    ASSERT_TRUE(got);
    auto viewer = only(*got, "viewer");
    ASSERT_EQ(names_of(viewer), (std::vector<std::string>{"构建 + 启动 viewer", "启动 viewer（已构建）"}));
    EXPECT_EQ(viewer[0].source, "make + bin/viewer");
    EXPECT_TRUE(viewer[0].command.starts_with("(cd 'gui' && ")) << viewer[0].command;
    EXPECT_EQ(names_of(only(*got, "tool")), (std::vector<std::string>{"启动 tool（已构建）"}));
}

TEST(BuiltPrograms, TheLaunchCommandRunsTheProgramFromItsFolder) {
    TempDir tmp;
    const fs::path out = tmp / "bin";
    fs::create_directories(out);
    // A real program that writes where it ran: a shell script would not be an ELF file, so the
    // proposed command is run by bash on /bin/pwd copied into the output folder.
    put_program(out / "where");
    // The first copy made the folder entry executable; this one replaces its content with pwd,
    // which prints the folder it is run in.
    fs::copy_file("/bin/pwd", out / "where", fs::copy_options::overwrite_existing);
    auto got = scan_project(tmp.path().string());
    ASSERT_TRUE(got);
    auto launch = only(*got, "where");
    ASSERT_EQ(launch.size(), 1u);
    core::Command run;
    run.program = "bash";
    run.args = {"-c", launch[0].command};
    // The command starts in the project root while the program lies in bin, so printing bin proves
    // that the command itself changes the folder.
    run.cwd = tmp.path();
    auto result = core::run_hidden(run, std::chrono::seconds(20));
    ASSERT_TRUE(result);
    // The printed path is the physical one, so the expected path is made canonical in case the
    // temporary folder is reached through a link. trim takes off the newline.
    EXPECT_EQ(core::trim(result->stdout_data), fs::canonical(out).string());
}

TEST(Scripts, OrderLimitsAndKinds) {
    TempDir tmp;
    write_tree(tmp.path(), {
        {"a.sh", ""}, {"b.sh", ""}, {"c.sh", ""}, {"d.sh", ""}, {"e.sh", ""}, {"run.sh", ""},
        {"f.py", "if __name__ == '__main__':\n    main()\n"},
        {"g.py", "print(1)\n"},
        {"h.py", "if __name__==\"__main__\": pass\n"},
        {"server.mjs", ""},
        {"app.js", ""},
        {".hidden.sh", ""},
        {"x; $(id).sh", ""},
    });
    auto got = scan_project(tmp.path().string());
    ASSERT_TRUE(got);
    // Five shell scripts are kept, so run.sh falls out. Of the Python files, f.py and h.py have a
    // main guard, in either quote style and with or without blanks, and g.py has none. .hidden.sh
    // is missing although its name would sort first.
    EXPECT_EQ(names_of(*got), (std::vector<std::string>{"a.sh", "b.sh", "c.sh", "d.sh", "e.sh", "f.py", "h.py"}));
    EXPECT_EQ(got->at(0).command, "bash './a.sh'");
    EXPECT_EQ(got->at(0).source, "a.sh:sh");
    EXPECT_EQ(got->at(5).command, "PYTHONIOENCODING=utf-8 python3 './f.py'");
    EXPECT_EQ(got->at(5).source, "f.py:py");

    // server.mjs is proposed only without a Node package here or above; names stay inert words.
    TempDir bare;
    write_tree(bare.path(), {{"tools/server.mjs", ""}, {"tools/x; $(id).sh", ""}});
    got = scan_project(bare.path().string());
    ASSERT_TRUE(got);
    ASSERT_EQ(names_of(*got), (std::vector<std::string>{"tools · server.mjs", "tools · x; $(id).sh"}));
    EXPECT_EQ(got->at(0).command, "(cd 'tools' && node './server.mjs')");
    EXPECT_EQ(got->at(0).source, "tools/server.mjs:node");
    // Inside single quotes the ";" and "$(id)" are plain characters of a file name, so bash
    // receives one argument.
    EXPECT_EQ(got->at(1).command, "(cd 'tools' && bash './x; $(id).sh')");
    // The package lies in the root and the script in tools, so this is the case of a package
    // further up.
    write_tree(bare.path(), {{"package.json", "{}"}});
    got = scan_project(bare.path().string());
    EXPECT_EQ(names_of(*got), (std::vector<std::string>{"tools · x; $(id).sh"}));
}

TEST(Scripts, PortSearch) {
    struct Case {
        std::string text;
        std::optional<std::uint16_t> port;
    };
    // Lines starting with "::", "rem" or "#" are comments and do not count. A port of 0 is passed
    // over and the search goes on, so the fourth case ends at 7000. 99999 is above 65535 and gives
    // no port; cut to 16 bits it would wrongly read as 34463.
    const std::vector<Case> cases = {
        {"node x --port 8081\n", 8081},
        {"export PORT=9000\n", 9000},
        {":: PORT=1\nrem port=2\n# PORT=3\n", std::nullopt},
        {"serve --port 0\nPORT=7000\n", 7000},
        {"serve -port=7100\n", 7100},
        {"x --port 99999\n", std::nullopt},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        tarnlex::testing::write_file(tmp / "s.sh", c.text);
        EXPECT_EQ(script_port(tmp / "s.sh"), c.port) << c.text;
    }
    // The blanks fill exactly 256 KiB, so the port starts at byte offset 262144, and text that far
    // in is not reported.
    tarnlex::testing::write_file(tmp / "big.sh", std::string(262'144, ' ') + "--port 8000");
    EXPECT_EQ(script_port(tmp / "big.sh"), std::nullopt);
}

}  // namespace
}  // namespace tarnlex::project_task::scanner
