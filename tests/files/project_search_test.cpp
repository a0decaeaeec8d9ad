// Project searches on generated trees: the walk's depth, ignored folders, links and caps; the
// definition patterns across languages; reference columns in characters.
#include <gtest/gtest.h>

#include <filesystem>

#include "files/project_search.h"
#include "support/temp_dir.h"

namespace tarnlex::files {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

// Sorting makes the comparison independent of the order in which the walk meets folders. The sort
// is by bytes, so "Build/..." comes before "d1/...".
std::vector<std::string> relative_paths(const std::vector<FileSearchResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.relative_path);
    std::sort(out.begin(), out.end());
    return out;
}

// One tree holds both what must be found and what must be left out, and the exact list comparison
// checks the two together: a stray hit from an ignored folder, a link or level 13 fails it just as
// a missing one does.
TEST(ProjectSearch, WalkStopsAtDepthTwelveAndSkipsIgnoredFoldersAndLinks) {
    TempDir dir;
    std::string deep = "d1";
    // Builds "d1/d2/.../d12", so a file put in that folder has twelve folders above it inside the
    // root.
    for (int i = 2; i <= 12; ++i) deep += "/d" + std::to_string(i);
    write_file(dir / deep / "hit12.txt", "");             // folder 12 levels down: found
    write_file(dir / (deep + "/d13") / "hit13.txt", "");  // 13 levels down: not
    write_file(dir / "node_modules/hit.js", "");
    write_file(dir / "a/.git/hit", "");
    write_file(dir / "dist/hit.js", "");
    // Unlike node_modules, .git and dist, a folder spelled "Build" is walked, and its file is
    // expected in the result.
    write_file(dir / "Build/hit.c", "");
    write_file(dir / "src/components/Comp.tsx", "x");
    fs::create_symlink(dir.path(), dir / "src/loop");               // a loop, never followed
    fs::create_symlink(dir / "Build/hit.c", dir / "src/hit-link");  // a link to a file, not reported
    // The padded upper-case query must still match "hit": outer blanks are dropped and case is
    // ignored.
    auto found = search_project_files(dir.path().string(), "  HIT ", std::nullopt);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(relative_paths(*found), (std::vector<std::string>{"Build/hit.c", deep + "/hit12.txt"}));

    // No file name can contain a slash, so this match shows that the query is compared with the
    // relative path. "src/comp" is found in "src/components/Comp.tsx", again without regard to
    // case.
    auto comp = search_project_files(dir.path().string(), "src/comp", std::nullopt);
    ASSERT_EQ(comp->size(), 1u);
    // Comparing the dumped text fixes the order of the keys as well as their values. The size of 1
    // is the single "x" written above.
    EXPECT_EQ(to_json((*comp)[0]).dump(), R"({"relative_path":"src/components/Comp.tsx","absolute_path":")" +
                                              (dir / "src/components/Comp.tsx").string() +
                                              R"(","file_name":"Comp.tsx","size":1,"ext":"tsx"})");
    // A blank query is a success with no results, not an error and not a match for all files.
    EXPECT_TRUE(search_project_files(dir.path().string(), "   ", std::nullopt)->empty());
    // A root that exists but is a file fails with the same message as a missing root does in the
    // symbol search below.
    EXPECT_EQ(search_project_files((dir / "Build/hit.c").string(), "x", std::nullopt).error(),
              "项目路径不是目录: " + (dir / "Build/hit.c").string());
}

TEST(ProjectSearch, ResultCapsAreClamped) {
    TempDir dir;
    // 600 matching files exceed the largest cap, so the counts below come from the limit and not
    // from running out of files.
    for (int i = 0; i < 600; ++i) write_file(dir / ("f" + std::to_string(i) + ".txt"), "");
    const std::string root = dir.path().string();
    // A limit of 0 is raised to 1, an absent one means 100, and 1000 is lowered to 500.
    EXPECT_EQ(search_project_files(root, "f", 0)->size(), 1u);
    EXPECT_EQ(search_project_files(root, "f", std::nullopt)->size(), 100u);
    EXPECT_EQ(search_project_files(root, "f", 1000)->size(), 500u);
}

TEST(SymbolSearch, DefinitionPatternsAcrossLanguages) {
    struct Case {
        std::string file, line, symbol;
        // The kind reported for the definition, or none when the line must not count as a
        // definition of the symbol.
        std::optional<std::string> kind;
    };
    // The language comes from the file extension, and several constructs share a kind: a Swift
    // protocol is a "class", a Kotlin object a "module". The cases without a kind mark the
    // borders: "x == 1" and "x => 1" are not assignments, commented lines are skipped, and a .txt
    // file gives nothing even for "class Foo {".
    const std::vector<Case> cases = {
        {"a.java", "public class Foo extends Bar {", "Foo", "class"},
        {"a.ts", "export interface Props {", "Props", "interface"},
        {"a.rs", "pub enum Mode {", "Mode", "enum"},
        {"a.ts", "export type Mode = 'a' | 'b';", "Mode", "type"},
        {"a.go", "type Server struct {", "Server", std::nullopt},
        {"a.rs", "impl Trait for X {} trait Speak {", "Speak", "trait"},
        {"a.swift", "protocol Drawable {", "Drawable", "class"},
        {"a.kt", "object Registry {", "Registry", "module"},
        {"a.rs", "pub fn spawn(x: u32) -> u32 {", "spawn", "function"},
        {"a.js", "async function* gen() {", "gen", "function"},
        {"a.py", "def handle(self):", "handle", "function"},
        {"a.go", "func (s *Server) Serve() error {", "Serve", "function"},
        {"a.rs", "macro_rules! vec_of {", "vec_of", "macro"},
        {"a.java", "  private static int count(List<String> xs) throws IOException {", "count", "method"},
        {"a.h", "  virtual void draw(int x);", "draw", "method"},
        {"a.js", "  onClick: async (e) => {", "onClick", "method"},
        {"a.rs", "let mut total = 0;", "total", "variable"},
        {"a.ts", "  readonly name: string;", "name", "variable"},
        {"a.py", "x = 1", "x", "variable"},
        {"a.py", "x == 1", "x", std::nullopt},
        {"a.js", "x => 1", "x", std::nullopt},
        {"a.rs", "// class Foo", "Foo", std::nullopt},
        {"a.py", "# def handle():", "handle", std::nullopt},
        {"a.txt", "class Foo {", "Foo", std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh folder per case is needed because the search covers the whole tree: the Rust and
        // TypeScript cases both define "Mode", and together they would give two definitions where
        // one is expected.
        TempDir dir;
        write_file(dir / c.file, "\n" + c.line + "\n");
        auto defs = find_symbol_definitions(dir.path().string(), c.symbol, std::nullopt);
        ASSERT_TRUE(defs) << defs.error();
        if (!c.kind) {
            EXPECT_TRUE(defs->empty()) << c.line;
            continue;
        }
        // This has to be an ASSERT, since the lines after it index element 0. A failure here ends
        // the test, so later cases do not run.
        ASSERT_EQ(defs->size(), 1u) << c.line;
        EXPECT_EQ((*defs)[0].kind, *c.kind) << c.line;
        EXPECT_EQ((*defs)[0].line, 2u) << c.line;
        EXPECT_EQ((*defs)[0].relative_path, c.file);
    }
}

// A .vue file defines a component named after the file itself, though nothing inside it declares
// that name. The copies in node_modules and .venv would add two more definitions if those folders
// were walked.
TEST(SymbolSearch, ComponentsSymbolsAndLimits) {
    TempDir dir;
    write_file(dir / "Button.vue", "<!-- a button -->\n<template>\n  <button/>\n</template>\n");
    write_file(dir / "node_modules/x/Button.vue", "<template/>\n");
    write_file(dir / ".venv/lib.py", "class Button:\n");
    auto defs = find_symbol_definitions(dir.path().string(), "Button", std::nullopt);
    ASSERT_EQ(defs->size(), 1u);
    EXPECT_EQ((*defs)[0].kind, "component");
    EXPECT_EQ((*defs)[0].line, 2u);
    EXPECT_EQ((*defs)[0].snippet, "<template>");
    // Names that cannot be symbols give an empty success: one with a space, one starting with a
    // digit, the empty one, and one of 129 characters.
    for (const std::string& bad : std::vector<std::string>{"foo bar", "1abc", "", std::string(129, 'a')})
        EXPECT_TRUE(find_symbol_definitions(dir.path().string(), bad, std::nullopt)->empty()) << bad;
    // Letters outside ASCII and a leading dollar sign are accepted, and a digit is fine once it is
    // not the first character.
    EXPECT_TRUE(is_searchable_symbol("名字_1"));
    EXPECT_TRUE(is_searchable_symbol("$el"));
    EXPECT_EQ(find_symbol_references((dir / "none").string(), "x", std::nullopt).error(),
              "项目路径不是目录: " + (dir / "none").string());

    std::string many;
    // Each round adds two references to "item" but one definition, because the first line defines
    // v0, v1 and so on. That makes 1200 references and 600 definitions, both above their caps of
    // 500 and 200.
    for (int i = 0; i < 600; ++i) many += "let v" + std::to_string(i) + " = item;\nitem = 1\n";
    write_file(dir / "many.js", many);
    EXPECT_EQ(find_symbol_references(dir.path().string(), "item", 0)->size(), 1u);
    EXPECT_EQ(find_symbol_references(dir.path().string(), "item", 1000)->size(), 500u);
    EXPECT_EQ(find_symbol_definitions(dir.path().string(), "item", 1000)->size(), 200u);
}

TEST(SymbolSearch, ReferenceColumnsCountCharacters) {
    TempDir dir;
    write_file(dir / "a.ts", "// 调用 render 之前\nconst 名字 = render(x); // render\nrerender();\n");
    auto refs = find_symbol_references(dir.path().string(), "render", std::nullopt);
    ASSERT_TRUE(refs);
    ASSERT_EQ(refs->size(), 2u);
    EXPECT_EQ((*refs)[0].line, 1u);
    EXPECT_EQ((*refs)[0].column, 7u);  // "// 调用 " is six characters (ten bytes)
    EXPECT_FALSE((*refs)[0].is_definition);
    // "const " is six characters, the name two and " = " three, so the match starts at character
    // 12. Counted in bytes it would be 16, as each of the two Chinese characters takes three.
    EXPECT_EQ((*refs)[1].column, 12u);
    EXPECT_EQ((*refs)[1].snippet, "const 名字 = render(x); // render");
    EXPECT_EQ(to_json((*refs)[1]).dump(), R"({"relative_path":"a.ts","absolute_path":")" + (dir / "a.ts").string() +
                                              R"(","line":2,"column":12,"is_definition":false,"snippet":"const 名字 = render(x); // render"})");

    write_file(dir / "b.py", "# class Foo\n");
    auto foo = find_symbol_references(dir.path().string(), "Foo", std::nullopt);
    ASSERT_EQ(foo->size(), 1u);
    EXPECT_TRUE((*foo)[0].is_definition);  // references do not skip comments
}

}  // namespace
}  // namespace tarnlex::files
