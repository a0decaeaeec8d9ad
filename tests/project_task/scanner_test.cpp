// The project scan on small trees written by each test: whole candidate lists, so order, names,
// commands, sources and ports are all checked at once.
#include <gtest/gtest.h>

#include "project_task/scanner/scanner.h"
#include "project_task/task_suite.h"

namespace tarnlex::project_task::scanner {
namespace {

using tarnlex::testing::TempDir;
using test::write_tree;

// Turns a list into text, one line per candidate with a dash for no port, as in "make | make | - |
// qt-make". Comparing two such texts checks order as well as content, and a failure shows readable
// lines.
std::string describe(const Candidates& list) {
    std::string out;
    for (const auto& c : list)
        out += fmt::format("{} | {} | {} | {}\n", c.name, c.command, c.port_hint ? std::to_string(*c.port_hint) : "-", c.source);
    return out;
}

// The error text is built only when the expectation fails, so a good result is never asked for its
// error. A failed scan is recorded and gives an empty list, and the test goes on.
Candidates scan(const TempDir& tmp) {
    auto r = scan_project(tmp.path().string());
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(Candidates{});
}

TEST(ProjectScan, EmptyFolderAndNotAFolder) {
    TempDir tmp;
    // An empty folder is a success with nothing to propose, whereas the path of a plain file is an
    // error that names the path.
    EXPECT_TRUE(scan(tmp).empty());
    write_tree(tmp.path(), {{"file.txt", "x"}});
    auto r = scan_project((tmp / "file.txt").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "参数无效: 不是有效目录: " + (tmp / "file.txt").string());
}

TEST(ProjectScan, PackageScriptsSortedWithPortsAndLockFiles) {
    TempDir tmp;
    // The script names are out of order and include awkward ones: a value that is not a string, a
    // port that is not a number, and a name with shell characters. Two lock files lie side by
    // side, and one sub-folder holds broken JSON, which must not fail the scan.
    write_tree(tmp.path(), {
        {"package.json", R"json({"scripts": {"start": "node server.js", "dev": "vite --port 5174", "build": "vite build",
                           "prebuild": "x", "postinstall": "y", "preview": "vite preview", "lint": "vite --port=abc",
                           "odd": 5, "x; rm -rf ~": "echo $(id)"}})json"},
        {"pnpm-lock.yaml", ""},
        {"yarn.lock", ""},
        {"web/package.json", R"({"scripts": {"dev": "next dev"}})"},
        {"bad/package.json", "{not json"},
        {"noscripts/package.json", R"({"name": "x"})"},
    });
    // Scripts come sorted by name, and names beginning with pre or post are left out, preview
    // among them. The dev port 5174 is read from the command; lint has "abc" there and falls back
    // to vite's 5173. The number under odd still gives a candidate, without a port. The quotes
    // keep "x; rm -rf ~" one shell word. With both lock files present pnpm wins, while web has no
    // lock file of its own and gets npm.
    const Candidates expected = {
        {"pnpm build", "pnpm run 'build'", 5173, "package.json:scripts.build"},
        {"pnpm dev", "pnpm run 'dev'", 5174, "package.json:scripts.dev"},
        {"pnpm lint", "pnpm run 'lint'", 5173, "package.json:scripts.lint"},
        {"pnpm odd", "pnpm run 'odd'", std::nullopt, "package.json:scripts.odd"},
        {"pnpm start", "pnpm run 'start'", 3000, "package.json:scripts.start"},
        {"pnpm x; rm -rf ~", "pnpm run 'x; rm -rf ~'", std::nullopt, "package.json:scripts.x; rm -rf ~"},
        {"web · npm dev", "(cd 'web' && npm run 'dev')", 3000, "web/package.json:scripts.dev"},
    };
    auto got = scan(tmp);
    // Sub-folders come in the file system's order; this tree has one that proposes anything.
    EXPECT_EQ(describe(got), describe(expected));
}

TEST(ProjectScan, CargoBinsTauriGradleGoAndPython) {
    TempDir tmp;
    // The Cargo file has four name keys in three kinds of section, so reading a name without
    // regard to its section would show up as an extra candidate. The requirements spell FastAPI
    // with capitals to check that case is ignored.
    write_tree(tmp.path(), {
        {"Cargo.toml", "[package]\nname = \"app\"\n\n[[bin]]\nname = \"tool\"\n[[bin]]\nname=\"a'b\"\n[dependencies]\nname = \"no\"\n"},
        {"src-tauri/tauri.conf.json", "{}"},
        {"build.gradle", "plugins { id 'org.springframework.boot' }\napplication { mainClass = 'x' }\n"},
        {"gradlew", "#!/bin/sh\n"},
        {"go.mod", "module x\n"},
        {"main.go", "package main\n"},
        {"manage.py", ""},
        {"main.py", ""},
        {"app.py", ""},
        {"requirements.txt", "FastAPI\nflask\n"},
    });
    // Only the names under [[bin]] become runs of their own; "app" and the dependency's "no" do
    // not. The name a'b is quoted as 'a'\''b' in the command but left as it is in the label and
    // source. Because gradlew exists, the Gradle commands call it and not an installed gradle.
    // Each Python server needs both its script and its library in the requirements.
    const Candidates expected = {
        {"cargo run", "cargo run", std::nullopt, "Cargo.toml:[package]"},
        {"cargo test", "cargo test", std::nullopt, "Cargo.toml:[package]"},
        {"cargo clippy", "cargo clippy --all-targets", std::nullopt, "Cargo.toml:[package]"},
        {"cargo run --bin tool", "cargo run --bin 'tool'", std::nullopt, "Cargo.toml:[[bin]].name=tool"},
        {"cargo run --bin a'b", "cargo run --bin 'a'\\''b'", std::nullopt, "Cargo.toml:[[bin]].name=a'b"},
        {"npm tauri dev", "npm tauri dev", 1420, "src-tauri/tauri.conf.json"},
        {"gradle bootRun", "./gradlew bootRun", 8080, "build.gradle:spring-boot plugin"},
        {"gradle run", "./gradlew run", std::nullopt, "build.gradle:application plugin"},
        {"gradle build", "./gradlew build", std::nullopt, "build.gradle"},
        {"django runserver", "python3 manage.py runserver", 8000, "manage.py"},
        {"django migrate", "python3 manage.py migrate", std::nullopt, "manage.py"},
        {"uvicorn main:app", "uvicorn main:app --reload", 8000, "main.py + fastapi"},
        {"flask run", "flask run", 5000, "app.py + flask"},
        {"go run .", "go run .", std::nullopt, "main.go"},
        {"go test ./...", "go test ./...", std::nullopt, "go.mod"},
        {"go build", "go build ./...", std::nullopt, "go.mod"},
    };
    EXPECT_EQ(describe(scan(tmp)), describe(expected));
}

TEST(ProjectScan, ComposeMakefileQmakeAndCmake) {
    TempDir tmp;
    // Nine services are written so that the limit of eight can be seen. The entry under volumes
    // has the same indent as a service, so it checks that reading stops at the end of the services
    // section.
    std::string compose = "version: '3'\nservices:\n";
    for (int i = 1; i <= 9; ++i) compose += fmt::format("  s{}:\n    image: x\n", i);
    compose += "  # comment\nvolumes:\n  data:\n";
    // The root holds two compose files and only docker-compose.yml is used. In the Makefile, the
    // lines that must not become targets are .PHONY, the assignment to CC, the rule with two names
    // and the indented line.
    write_tree(tmp.path(), {
        {"docker-compose.yml", compose},
        {"compose.yaml", "services:\n    deep:\n"},
        {"Makefile", "build: deps\n.PHONY: build\nCC = gcc\na b: c\n\tinner: x\n$(x): y\nall:\n"},
        {"app.pro", ""},
        {"CMakeLists.txt", "find_package(Qt6 REQUIRED)\n"},
        {"deep/compose.yaml", "services:\n    nested:\n      image: x\n"},
    });
    // The candidates of the root folder come first, grouped by kind of project. The extra Qt
    // configure step appears because CMakeLists.txt looks for Qt6.
    Candidates expected = {
        {"qmake + make · app.pro", "qmake 'app.pro' && make", std::nullopt, "app.pro"},
        {"qmake · app.pro", "qmake 'app.pro'", std::nullopt, "app.pro:qmake"},
        {"make", "make", std::nullopt, "qt-make"},
        {"make clean", "make clean", std::nullopt, "qt-make"},
        {"cmake configure (Debug)", "cmake -B build -DCMAKE_BUILD_TYPE=Debug", std::nullopt, "CMakeLists.txt"},
        {"cmake build (Debug)", "cmake --build build --config Debug", std::nullopt, "CMakeLists.txt"},
        {"cmake build (Release)", "cmake -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build --config Release",
         std::nullopt, "CMakeLists.txt"},
        {"cmake configure (Qt, Debug)", "cmake -B build -DCMAKE_BUILD_TYPE=Debug -DCMAKE_PREFIX_PATH=\"$Qt_DIR\"",
         std::nullopt, "CMakeLists.txt:Qt"},
        {"cmake clean", "cmake --build build --target clean", std::nullopt, "CMakeLists.txt"},
        {"docker compose up · docker-compose.yml", "docker compose -f docker-compose.yml up", std::nullopt,
         "docker-compose.yml"},
        {"docker compose up -d · docker-compose.yml", "docker compose -f docker-compose.yml up -d", std::nullopt,
         "docker-compose.yml"},
    };
    // Stops at 8 although the file has nine services: s9 is left out.
    for (int i = 1; i <= 8; ++i)
        expected.push_back({fmt::format("compose: s{}", i), fmt::format("docker compose -f docker-compose.yml up 's{}'", i),
                            std::nullopt, fmt::format("docker-compose.yml:services.s{}", i)});
    // Targets are sorted by name and not by place in the file, and $ sorts before letters, so $(x)
    // precedes all and build. Single quotes keep the shell from running $(x) as a command.
    expected.push_back({"make $(x)", "make '$(x)'", std::nullopt, "Makefile:$(x)"});
    expected.push_back({"make all", "make 'all'", std::nullopt, "Makefile:all"});
    expected.push_back({"make build", "make 'build'", std::nullopt, "Makefile:build"});
    // The sub-folder's compose file lists its service at four spaces: only the general pair.
    expected.push_back({"docker compose up · compose.yaml", "(cd 'deep' && docker compose -f compose.yaml up)", std::nullopt,
                        "compose.yaml"});
    expected.push_back({"docker compose up -d · compose.yaml", "(cd 'deep' && docker compose -f compose.yaml up -d)",
                        std::nullopt, "compose.yaml"});
    EXPECT_EQ(describe(scan(tmp)), describe(expected));
}

TEST(ProjectScan, WalkSkipsDependencyFoldersAndStopsThreeLevelsDown) {
    TempDir tmp;
    const std::string dev = R"({"scripts": {"dev": "vite"}})";
    // The same script lies in each folder, so a folder wrongly entered would add a line to the
    // result. The path a/b/c is three levels below the root and is still read; a/b/c/d is the
    // fourth and is not.
    write_tree(tmp.path(), {
        {"node_modules/x/package.json", dev},
        {".cache/package.json", dev},
        {"target/package.json", dev},
        {"a/b/c/package.json", dev},
        {"a/b/c/d/package.json", dev},
    });
    // The folder's path appears in the label, in the cd of the command and in the source, while
    // the script itself is proposed as it would be at the root.
    const Candidates expected = {{"a/b/c · npm dev", "(cd 'a/b/c' && npm run 'dev')", 5173, "a/b/c/package.json:scripts.dev"}};
    EXPECT_EQ(describe(scan(tmp)), describe(expected));
}

TEST(ProjectScan, AndroidAndHarmonyOsWithTheirWrappers) {
    TempDir tmp;
    // Two modules differ only in their Android plugin, application against library, and the
    // HarmonyOS module is recognised by its src/main/module.json5.
    write_tree(tmp.path(), {
        {"mobile/settings.gradle", ""},
        {"mobile/gradlew", ""},
        {"mobile/app/build.gradle", "apply plugin: 'com.android.application'"},
        {"mobile/lib/build.gradle", "apply plugin: 'com.android.library'"},
        {"harmony/build-profile.json5", "{}"},
        {"harmony/hvigorfile.ts", ""},
        {"harmony/feature/src/main/module.json5", "{}"},
    });
    auto got = scan(tmp);
    // Gives a pointer into got, so it is valid only while that list is left unchanged, and null
    // when no candidate has the name. This test looks up chosen candidates and does not compare
    // the whole list.
    auto find = [&](const std::string& name) -> const TaskCandidate* {
        for (const auto& c : got)
            if (c.name == name) return &c;
        return nullptr;
    };
    auto install = find("mobile · android: app installDebug (装到设备)");
    ASSERT_NE(install, nullptr) << describe(got);
    // The module's folder becomes the Gradle path :app:installDebug, run from the project folder
    // where gradlew lies.
    EXPECT_EQ(install->command, "(cd 'mobile' && ./gradlew ':app:installDebug')");
    EXPECT_EQ(install->source, "android: app");
    // A library module cannot be installed by itself, so no install is proposed for it.
    EXPECT_EQ(find("mobile · android: lib installDebug (装到设备)"), nullptr);
    auto hap = find("harmony · harmonyos: feature assembleHap (debug)");
    ASSERT_NE(hap, nullptr) << describe(got);
    // No wrapper script lies in this tree, so the command names plain hvigor. The module name
    // feature comes from its folder and is joined with the default target.
    EXPECT_EQ(hap->command, "(cd 'harmony' && hvigor assembleHap --mode module -p 'module=feature@default' -p "
                            "product=default -p buildMode=debug --no-daemon)");
    EXPECT_NE(find("harmony · hdc hilog (实时日志)"), nullptr);
}

TEST(TaskKind, ClassifierTable) {
    struct Case {
        std::string name, command, source;
        std::optional<std::uint16_t> port;
        std::string kind;
    };
    // The rows with name x and command y leave the port to decide: 4200 is frontend, 5500 backend,
    // and 9999 or none is other. The android row carries a port as well and is still mobile, so
    // its name counts for more than the port.
    const std::vector<Case> cases = {
        {"dev server", "npm run dev", "", std::nullopt, "frontend"},
        {"run", "java -jar app.jar", "", std::nullopt, "backend"},
        {"x", "y", "", 5500, "backend"},
        {"x", "y", "", 9999, "other"},
        {"x", "y", "", std::nullopt, "other"},
        {"gradle run", "./gradlew run", "build.gradle", std::nullopt, "backend"},
        {"android: app installDebug", "./gradlew x", "", 3000, "mobile"},
        {"启动 app（已构建）", "x", "build/app", std::nullopt, "desktop"},
        {"x", "y", "", 4200, "frontend"},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_task_kind(c.name, c.command, c.source, c.port), c.kind) << c.name;
}

TEST(PortValues, CleaningTable) {
    // Outer blanks and either kind of quote are removed, and a placeholder gives the default after
    // its colon, so ${SERVER_PORT:8081} becomes 8081. Without a default, as in ${PORT}, the text
    // comes back unchanged, and so does x: the result need not be a number, and a caller must
    // still check it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" \"8081\" ", "8081"}, {"'9090'", "9090"}, {"${SERVER_PORT:8081}", "8081"}, {"${PORT}", "${PORT}"}, {"x", "x"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_port_value(in), out) << in;
}

}  // namespace
}  // namespace tarnlex::project_task::scanner
