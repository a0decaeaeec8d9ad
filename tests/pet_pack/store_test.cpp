// The pack store on real folders: the pack rules, the three import sources with their clean-up,
// export and re-import, the list and delete.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "pet_pack/limits.h"
#include "pet_pack/store.h"
#include "support/temp_dir.h"

namespace tarnlex::pet_pack {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A file of the given size without writing its bytes.
void sparse(const fs::path& p, std::uintmax_t size) {
    // Growing an empty file sets its size and lets it read as zeros, so the size rules can be
    // tested without building megabytes in memory.
    write_file(p, "");
    fs::resize_file(p, size);
}

std::size_t pack_folders(const fs::path& data) {
    std::error_code ec;
    // Opening an iterator on a missing folder would throw, and a data folder without any import
    // counts as holding no packs.
    if (!fs::exists(data / "pet-packs")) return 0;
    // Counts every entry, stray files included; a default-made iterator marks the end.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(data / "pet-packs"), fs::directory_iterator()));
}

// The marker matches none of the expected errors, so an import that wrongly succeeds fails the
// comparison with a readable text.
std::string error_of(const Result<std::string>& r) { return r ? std::string("(imported)") : r.error().display(); }

// The loaded form's JSON text as a document, failing the test when it is not one.
nlohmann::json doc(const Result<std::string>& r) {
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded and a null document is returned.
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? core::parse_json(*r) : nlohmann::json();
}

TEST(PetStore, PackRules) {
    const std::string image = R"({"id":"x","name":"Cat","base":"b.png"})";
    // The function in files fills the folder after the manifest is written, so each row states
    // only what makes it pass or fail.
    struct Case {
        std::string name;
        std::string manifest;
        std::function<void(const fs::path&)> files;
        std::string error;  // empty: passes
    } cases[] = {
        {"one picture", image, [](const fs::path& f) { write_file(f / "b.png", "x"); }, ""},
        {"too big", image, [](const fs::path& f) { write_file(f / "b.png", "x"); sparse(f / "big.png", limits::kMaxAssetBytes + 1); },
         "素材 big.png 超过单文件上限"},
        {"exactly the limits", image,
         [](const fs::path& f) {
             // The base is empty, so the two large files add up to exactly kMaxPackBytes and one
             // of them is exactly kMaxAssetBytes. Both limits are therefore inclusive.
             write_file(f / "b.png", "");
             sparse(f / "a.png", limits::kMaxAssetBytes);
             sparse(f / "c.png", limits::kMaxPackBytes - limits::kMaxAssetBytes);
         },
         ""},
        {"total", image,
         [](const fs::path& f) {
             // The base and 63 more files make 64, few enough for the count rule, and each is
             // within the single-file limit. Only the total is left to fail.
             write_file(f / "b.png", "x");
             for (int i = 1; i < 64; ++i) sparse(f / fmt::format("{}.png", i), limits::kMaxAssetBytes);
         },
         "角色包总体积超过 20MB"},
        {"count", image,
         [](const fs::path& f) {
             // One file more than the case above, 65 in all, and tiny, so the count alone is
             // refused. The upper-case extension shows that letter case does not keep a picture
             // out of the count.
             write_file(f / "b.png", "x");
             for (int i = 1; i < 65; ++i) write_file(f / fmt::format("{}.PNG", i), "x");
         },
         "角色包素材文件过多"},
        {"nothing", image, [](const fs::path& f) { write_file(f / "notes.txt", "x"); }, "角色包内没有有效素材"},
        {"missing base", image, [](const fs::path& f) { write_file(f / "other.png", "x"); }, "缺少基础图片: b.png"},
        {"states only, picture missing", R"({"id":"x","name":"n","states":{"idle":{"image":"gone.png"}}})",
         [](const fs::path& f) { write_file(f / "a.gif", "x"); }, ""},
        {"no base, no states", R"({"id":"x","name":"n"})", [](const fs::path& f) { write_file(f / "a.gif", "x"); },
         "image 角色需提供 base 或 states"},
        {"sprite without sprite", R"({"id":"x","name":"n","kind":"sprite"})", [](const fs::path& f) { write_file(f / "a.png", "x"); },
         "sprite 角色缺少 sprite 定义"},
        {"sprite sheet missing", R"({"id":"x","name":"n","kind":"sprite","sprite":{"sheet":"s.png","frameW":1,"frameH":1}})",
         [](const fs::path& f) { write_file(f / "a.png", "x"); }, "缺少精灵表: s.png"},
        {"live2d", R"({"id":"x","name":"n","kind":"live2d"})", [](const fs::path& f) { write_file(f / "a.png", "x"); },
         "Live2D 角色暂未支持，敬请期待"},
        {"other kind", R"({"id":"x","name":"n","kind":"voxel"})", [](const fs::path& f) { write_file(f / "a.png", "x"); },
         "未知角色类型: voxel"},
        {"blank name", R"({"id":"x","name":"  \t","base":"b.png"})", [](const fs::path& f) { write_file(f / "b.png", "x"); },
         "角色名称不能为空"},
        {"bad manifest", R"({"id":"x"})", [](const fs::path& f) { write_file(f / "b.png", "x"); }, "manifest 解析失败: missing field `name`"},
    };
    // Every case gets a folder of its own, because validate_pack changes the folder it checks.
    for (const auto& c : cases) {
        testing::TempDir dir;
        write_file(dir / "manifest.json", c.manifest);
        c.files(dir.path());
        write_file(dir / "notes.txt", "n");
        fs::create_symlink(dir / "notes.txt", dir / "link.png");  // not a file of the pack's own
        // Checking also tidies: once a pack passes, files that are not pictures are gone, the
        // manifest aside. The folder given must therefore be a copy, never the user's own source.
        auto r = validate_pack(dir.path());
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().display();
            EXPECT_FALSE(fs::exists(dir / "notes.txt")) << c.name;  // not a picture: deleted
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().display(), c.error) << c.name;
        }
        // The link is left alone whether the pack passes or fails. It is not counted either: in
        // the case "nothing" it is the only name ending in .png, and the pack is still found
        // empty.
        EXPECT_TRUE(fs::is_symlink(dir / "link.png")) << c.name;
    }
}

TEST(PetStore, FolderImportTakesANewIdAndOnlyThePictures) {
    testing::TempDir dir;
    const fs::path src = dir / "src";
    // The id "x" is valid, yet the import replaces it, so two imports of one folder do not
    // collide.
    write_file(src / "manifest.json", R"({"id":"x","name":"Cat","base":"Base.PNG","desc":"d"})");
    write_file(src / "Base.PNG", "base");
    write_file(src / "readme.txt", "r");
    // Pictures in subfolders are not taken; only those directly in the source folder are.
    write_file(src / "sub/inner.png", "inner");
    write_file(dir / "elsewhere.png", "secret");
    // A link with a picture's name is skipped, so an import does not copy a file from outside the
    // source folder.
    fs::create_symlink(dir / "elsewhere.png", src / "linked.png");
    const auto pack = doc(import_pack(dir / "data", src.string()));
    const std::string id = pack["manifest"]["id"];
    EXPECT_TRUE(id.starts_with("custom-"));
    // The new id must satisfy the same rule as any other, since export and delete refuse ids that
    // break it.
    EXPECT_TRUE(is_valid_pack_id(id));
    EXPECT_EQ(pack["manifest"]["desc"], "d");
    const fs::path folder = dir / "data/pet-packs" / id;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    // File names keep their letter case, which matters because the manifest names its base as
    // Base.PNG.
    EXPECT_EQ(names, (std::set<std::string>{"Base.PNG", "manifest.json"}));
    // The media type comes from the extension, whatever its case, and YmFzZQ== is the base64 of
    // "base".
    EXPECT_EQ(pack["assets"], (nlohmann::json{{"Base.PNG", "data:image/png;base64,YmFzZQ=="}}));
    // The manifest on disk carries the new id too, so it agrees with the name of the folder.
    EXPECT_EQ(parse_manifest(read_file(folder / "manifest.json"))->id, id);
}

TEST(PetStore, FailedImportsLeaveNoFolder) {
    testing::TempDir dir;
    const fs::path data = dir / "data";
    // Both parts are spliced in as raw text, without being parsed. That lets a row break the JSON
    // on purpose: the "dup" row adds a second manifest member through the first argument.
    const auto pack_file = [&](const std::string& name, const std::string& manifest, const std::string& assets) {
        write_file(dir / name, fmt::format(R"({{"manifest":{},"assets":{}}})", manifest, assets));
        return (dir / name).string();
    };
    const std::string image = R"({"id":"x","name":"n","base":"a.png"})";
    write_file(dir / "notes.txt", "n");
    write_file(dir / "noext", "n");
    write_file(dir / "nomanifest/a.png", "x");
    // The rows cover bad asset names, an unsupported type, a data URL without a comma, broken
    // base64 and sizes. In "big", 25,165,824 base64 characters decode to 18 MiB, too much for one
    // file. In "huge", the characters alone reach kMaxPackFileBytes and the JSON around them goes
    // past it.
    struct Case {
        std::string src;
        std::string error;
    } cases[] = {
        {pack_file("up.aipet", image, R"({"a.png":"data:image/png;base64,eA==","../x.png":"data:,eA=="})"), "非法素材文件名: ../x.png"},
        {pack_file("back.aipet", image, R"({"a\\b.png":"data:,eA=="})"), "非法素材文件名: a\\b.png"},
        {pack_file("live.aipet", R"({"id":"x","name":"n","kind":"live2d"})", R"({"a.png":"data:,eA=="})"), "Live2D 角色暂未支持，敬请期待"},
        {pack_file("type.json", image, R"({"a.svg":"data:,eA=="})"), "不支持的素材类型: a.svg"},
        {pack_file("comma.aipet", image, R"({"a.png":"eA=="})"), "data URL 格式错误"},
        {pack_file("b64.aipet", image, R"({"a.png":"data:,e A=="})"), "素材解码失败: "},
        {pack_file("dup.aipet", image + R"(,"manifest":{})", "{}"), ".aipet 解析失败: duplicate field `manifest`"},
        {pack_file("big.aipet", image, fmt::format(R"({{"a.png":"data:,{}"}})", std::string(4 * 1024 * 1024 * 6, 'A'))), "素材 a.png 超过单文件上限"},
        {pack_file("huge.aipet", image, fmt::format(R"({{"a.png":"data:,{}"}})", std::string(limits::kMaxPackFileBytes, 'A'))), "角色包总体积超过 20MB"},
        {(dir / "notes.txt").string(), "不支持的素材格式: .txt（仅支持图片 / .aipet / 文件夹）"},
        {(dir / "noext").string(), "不支持的素材格式: .（仅支持图片 / .aipet / 文件夹）"},
        {(dir / "nomanifest").string(), "未找到: 文件夹内缺少 manifest.json"},
        {(dir / "gone.png").string(), "未找到: 源文件不存在: " + (dir / "gone.png").string()},
    };
    for (const auto& c : cases) {
        auto r = import_pack(data, c.src);
        // Only the start is compared, because some messages go on with detail from the decoder.
        EXPECT_TRUE(error_of(r).starts_with(c.error)) << c.src << ": " << error_of(r);
        // All rows share one data folder, so checking after each import shows which row left
        // something behind.
        EXPECT_EQ(pack_folders(data), 0u) << c.src;
    }
    // A name like ../x.png, joined to a pack's own folder, would land in pet-packs, where the
    // count above would see it. These two lines look one level higher.
    EXPECT_FALSE(fs::exists(data / "x.png"));
    EXPECT_FALSE(fs::exists(data / "pet-packs/../x.png"));
}

// A pack file is read the same whatever its layout: members in any order, escapes, nested values
// in the manifest; and a fault of the text itself (syntax, a repeated or mistyped member, a number
// out of range) is named before any bad picture, wherever the picture stands.
TEST(PetStore, PackFileFaultsOfTheTextComeFirst) {
    testing::TempDir dir;
    const fs::path data = dir / "data";
    const std::string image = R"({"id":"x","name":"n","base":"a.png"})";
    // Placed ahead of the text fault in most rows, so a reader that judged pictures as they came
    // would report this name first.
    const std::string bad = R"("../x.png":"data:,eA==")";
    // Unknown members are held to the same rules: a repeated key or a number beyond a double, such
    // as 1e400, fails even inside "extra". The last row has no fault in its text, so only there is
    // the bad name reported, although a good picture precedes it.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"manifest":)" + image + R"(,"assets":{)" + bad + R"(,"b.png":5}})",
         ".aipet 解析失败: invalid type: integer `5`, expected a string at `assets.b.png`"},
        {R"({"manifest":)" + image + R"(,"assets":{)" + bad + R"(},"extra":{"k":1,"k":2}})", ".aipet 解析失败: duplicate field `k`"},
        {R"({"manifest":)" + image + R"(,"assets":{)" + bad + R"(},"extra":[1e400]})", ".aipet 解析失败: [json.exception.out_of_range.406]"},
        {R"({"manifest":)" + image + R"(,"assets":{)" + bad + "}", ".aipet 解析失败: [json.exception.parse_error.101]"},
        {R"({"assets":{)" + bad + "}}", ".aipet 解析失败: missing field `manifest`"},
        {R"({"manifest":{"id":"x","name":5},"assets":{)" + bad + "}}", ".aipet 解析失败: invalid type: integer `5`"},
        {R"({"manifest":)" + image + R"(,"assets":[]})", ".aipet 解析失败: invalid type: sequence, expected a map at `assets`"},
        {"[]", ".aipet 解析失败: invalid type: sequence, expected an object"},
        {R"({"manifest":)" + image + R"(,"assets":{"a.png":"data:,eA==",)" + bad + "}}", "非法素材文件名: ../x.png"},
    };
    for (const auto& c : cases) {
        write_file(dir / "p.aipet", c.text);
        const std::string error = error_of(import_pack(data, (dir / "p.aipet").string()));
        EXPECT_TRUE(error.starts_with(c.error)) << c.text << ": " << error;
        EXPECT_EQ(pack_folders(data), 0u) << c.text;
    }

    // Values that a careless copy would change: 18446744073709551615 is the largest unsigned
    // 64-bit number, which fits no signed integer and is not exact as a double.
    const nlohmann::json live2d = nlohmann::json::parse(R"({"a":[1,-2,3.5,18446744073709551615,{"b":null}],"c":true,"d":"\u732b"})");
    write_file(dir / "ok.aipet", R"({"assets":{"\u732b.png":"data:image\/png;base64,eA==","a.png":"data:,YQ=="},"x":[{"y":1}],)"
                                 R"("manifest":{"id":"x","name":"C\"at","base":"a.png","states":{"idle":{"image":"\u732b.png"}},"live2d":)" +
                                     live2d.dump() + "}}");
    const auto pack = doc(import_pack(data, (dir / "ok.aipet").string()));
    EXPECT_EQ(pack["manifest"]["name"], "C\"at");
    // The live2d value is passed through unchanged, and since the kind is left at its default it
    // does not make the import fail.
    EXPECT_EQ(pack["manifest"]["live2d"], live2d);
    EXPECT_EQ(pack["manifest"]["states"], (nlohmann::json{{"idle", {{"image", "猫.png"}}}}));
    // The first picture's URL names no media type, yet the result says image/png, taken from its
    // extension.
    EXPECT_EQ(pack["assets"], (nlohmann::json{{"a.png", "data:image/png;base64,YQ=="}, {"猫.png", "data:image/png;base64,eA=="}}));
}

TEST(PetStore, PictureImportExportAndReimport) {
    testing::TempDir dir;
    const fs::path data = dir / "data";
    // A single picture becomes a whole pack: its name without the extension is the pack's name,
    // and the file is stored as base.png with the extension in lower case.
    write_file(dir / "Cat.PNG", "meow");
    auto pack = doc(import_pack(data, (dir / "Cat.PNG").string()));
    // The id is new on every import, so the expected document borrows it from the result;
    // everything else is fixed. Base and thumbnail name the same file.
    EXPECT_EQ(pack["manifest"], (nlohmann::json{{"schema", 1}, {"id", pack["manifest"]["id"]}, {"name", "Cat"}, {"kind", "image"}, {"desc", ""},
                                                {"size", {{"w", 150.0}, {"h", 190.0}}}, {"persona", ""}, {"thumbnail", "base.png"},
                                                {"author", ""}, {"version", "1.0"}, {"base", "base.png"}}));
    EXPECT_EQ(pack["assets"], (nlohmann::json{{"base.png", "data:image/png;base64,bWVvdw=="}}));
    const std::string id = pack["manifest"]["id"];

    const fs::path out = dir / "cat.aipet";
    ASSERT_TRUE(export_pack(data, id, out.string()));
    const std::string text = read_file(out);
    EXPECT_EQ(text.find('\n'), std::string::npos);  // compact
    // The exported file holds the same document that import and listing use, so it can be imported
    // again with nothing added.
    EXPECT_EQ(core::parse_json(text), pack);
    auto again = doc(import_pack(data, out.string()));
    EXPECT_NE(again["manifest"]["id"], id);
    // The new id is the only permitted difference, so it is removed from both sides before they
    // are compared.
    again["manifest"].erase("id");
    pack["manifest"].erase("id");
    EXPECT_EQ(again, pack);

    // The id rule is applied before the lookup: "../x" fails the rule, while "nobody" is a proper
    // id that has no pack.
    EXPECT_EQ(export_pack(data, "../x", out.string()).error().display(), "非法角色 id");
    EXPECT_EQ(export_pack(data, "nobody", out.string()).error().display(), "未找到: 角色不存在: nobody");
    auto nowhere = export_pack(data, id, (dir / "no/such/folder/x.aipet").string());
    ASSERT_FALSE(nowhere);
    EXPECT_TRUE(nowhere.error().display().starts_with("IO 错误: ")) << nowhere.error().display();
    // The export does not create the missing folders of its target path.
    EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(PetStore, ListSortsByNameBytesAndSkipsABrokenPack) {
    testing::TempDir dir;
    const fs::path root = dir / "pet-packs";
    // A data folder without pet-packs gives an empty list, not an error.
    EXPECT_EQ(list_packs(dir.path()), "[]");  // no folder yet
    // Listing is more lenient than importing: this pack has neither base nor states, which
    // validate_pack would refuse, and still it appears.
    write_file(root / "p1/manifest.json", R"({"id":"p1","name":"a"})");
    write_file(root / "p1/x.png", "1");
    // The folder's name breaks the id rule and differs from the manifest's id, but the pack is
    // listed with the id from its manifest.
    write_file(root / "hand made/manifest.json", R"({"id":"other","name":"B"})");
    write_file(root / "broken/manifest.json", "{");
    write_file(root / "stray.png", "s");
    write_file(dir / "outside/manifest.json", R"({"id":"o","name":"0"})");
    // Points to a readable pack outside the root, so its absence from the list shows that linked
    // folders are not followed.
    fs::create_symlink(dir / "outside", root / "linked");
    const auto packs = doc(list_packs(dir.path()));
    // Of five entries two remain: the broken pack, the stray picture and the link are passed over
    // without failing the list.
    ASSERT_EQ(packs.size(), 2u);
    // Names are compared by byte, so upper-case B (0x42) comes before lower-case a (0x61).
    EXPECT_EQ(packs[0]["manifest"]["name"], "B");
    EXPECT_EQ(packs[0]["manifest"]["id"], "other");
    // A pack without pictures has an empty object here, not null, so a reader can go through it
    // without a special case.
    EXPECT_EQ(packs[0]["assets"], nlohmann::json::object());
    EXPECT_EQ(packs[1]["manifest"]["name"], "a");
    EXPECT_EQ(packs[1]["assets"], (nlohmann::json{{"x.png", "data:image/png;base64,MQ=="}}));
}

// The list's text byte for byte: compact, the manifest in its member order, the pictures by file
// name with their media types, every length of the last base64 group.
TEST(PetStore, ListTextIsExact) {
    testing::TempDir dir;
    const fs::path folder = dir / "pet-packs/p1";
    write_file(folder / "manifest.json",
               R"({"id":"p1","name":"Cat","theme":{"glow":"#fff"},"states":{"idle":{"image":"a.png"}},"size":{"w":10,"h":20.5}})");
    // One, three and two bytes in turn give every form of the last base64 group: MQ== with two
    // pads, /9j/ with none and YWI= with one.
    write_file(folder / "a.png", "1");
    write_file(folder / "B.JPG", "\xFF\xD8\xFF");
    write_file(folder / "c.apng", "ab");
    write_file(folder / "notes.txt", "not a picture");
    // A folder with a picture's name is not a picture and must not appear in the list.
    fs::create_directory(folder / "d.png");
    // Sizes are written as decimals, so 10 becomes 10.0. Pictures are in byte order, with B.JPG
    // ahead of a.png, and .jpg is given as image/jpeg.
    EXPECT_EQ(list_packs(dir.path()),
              R"([{"manifest":{"schema":1,"id":"p1","name":"Cat","kind":"image","desc":"","size":{"w":10.0,"h":20.5},"persona":"",)"
              R"("theme":{"glow":"#fff"},"author":"","version":"","states":{"idle":{"image":"a.png"}}},)"
              R"("assets":{"B.JPG":"data:image/jpeg;base64,/9j/","a.png":"data:image/png;base64,MQ==","c.apng":"data:image/apng;base64,YWI="}}])");

    // The text is the record the page's type is made from, as that record's own writer puts it.
    const auto text = load_pack(folder);
    ASSERT_TRUE(text);
    const auto parsed = core::parse_json(*text);
    // Rebuilds the record from the text. The map sorts file names by byte, so the writer can
    // reproduce the order of the pictures exactly.
    LoadedPack pack{*manifest_from_json(parsed["manifest"]), parsed["assets"].get<std::map<std::string, std::string>>()};
    EXPECT_EQ(core::dump_json(core::record_json(pack)), *text);
}

TEST(PetStore, DeleteTakesIdsOnly) {
    testing::TempDir dir;
    // An empty object is no valid manifest, so the successful delete below shows that a broken
    // pack can still be removed.
    write_file(dir / "pet-packs/p1/manifest.json", "{}");
    write_file(dir / "other/keep.txt", "k");
    // The id is refused before any folder is touched, so the folder beside pet-packs keeps its
    // file.
    EXPECT_EQ(delete_pack(dir.path(), "../other").error().display(), "非法角色 id");
    EXPECT_TRUE(fs::exists(dir / "other/keep.txt"));
    // A valid id without a pack gives false, not an error, so deleting something already gone does
    // no harm.
    EXPECT_EQ(delete_pack(dir.path(), "never"), false);
    EXPECT_EQ(delete_pack(dir.path(), "p1"), true);
    EXPECT_FALSE(fs::exists(dir / "pet-packs/p1"));
}

}  // namespace
}  // namespace tarnlex::pet_pack
