// The pack manifest: strict reading, writing in member order, the id rule.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "pet_pack/manifest.h"

namespace tarnlex::pet_pack {
namespace {

// Checks reading a pack manifest from text, writing it back and the small rules for ids and file
// extensions. parse_manifest returns a record with defaults filled in, or an error that names the
// faulty member; manifest_to_json goes the other way. This helper lists the top-level keys in
// written order, and one test sends a manifest through both directions to show that nothing
// changes.
std::vector<std::string> written_keys(const PetPackManifest& m) {
    std::vector<std::string> keys;
    // Needs a name of its own: items() only refers to the JSON value, and a temporary would be
    // gone before the loop ran.
    const auto written = manifest_to_json(m);
    for (const auto& [k, v] : written.items()) keys.push_back(k);
    return keys;
}

TEST(PetManifest, OnlyIdAndNameTakeTheDefaultsAndWriteNineMembers) {
    auto m = parse_manifest(R"({"id":"x","name":"Cat","unknown":{"deep":[1]}})");
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->schema, 1u);
    EXPECT_EQ(m->kind, "image");
    EXPECT_EQ(m->size.w, 150);
    EXPECT_EQ(m->size.h, 190);
    EXPECT_FALSE(m->theme || m->thumbnail || m->base || m->sprite || m->live2d);
    EXPECT_TRUE(m->states.empty());
    // Empty texts such as desc are written, while absent optional members and an empty states map
    // are left out.
    EXPECT_EQ(written_keys(*m), (std::vector<std::string>{"schema", "id", "name", "kind", "desc", "size", "persona", "author", "version"}));
}

TEST(PetManifest, ReadingRules) {
    // Null stands for absent only in optional members, so desc refuses it. A repeated key is
    // refused at any depth. Schema is an unsigned 32-bit number: 4294967295 reads, one more does
    // not. Only white space may follow the object. Sizes may have fractions, so in the row with w
    // 1.5 the fault is the text given for h.
    struct Case {
        const char* text;
        const char* error;  // a part of the message; nullptr: reads
    } cases[] = {
        {R"({"id":"x","name":"n","theme":null,"thumbnail":null,"base":null,"sprite":null,"live2d":null})", nullptr},
        {R"({"id":"x","name":"n","desc":null})", "`desc`"},
        {R"({"id":"x","name":"n","id":"y"})", "duplicate field `id`"},
        {R"({"id":"x","name":"n","states":{"a":{"image":"a.png","image":"b.png"}}})", "duplicate field `image`"},
        {R"({"id":"x","name":"n"} x)", "parse"},
        {R"({"id":"x","name":"n"}   )", nullptr},
        {R"({"name":"n"})", "missing field `id`"},
        {R"({"id":"x","name":"n","schema":-1})", "`schema`"},
        {R"({"id":"x","name":"n","schema":1.5})", "`schema`"},
        {R"({"id":"x","name":"n","schema":4294967296})", "`schema`"},
        {R"({"id":"x","name":"n","schema":4294967295})", nullptr},
        {R"({"id":"x","name":"n","size":{"w":1}})", "missing field `size.h`"},
        {R"({"id":"x","name":"n","size":{"w":1.5,"h":"2"}})", "`size.h`"},
        {R"({"id":"x","name":"n","sprite":{"sheet":"s.png","frameW":1}})", "missing field `sprite.frameH`"},
        {R"({"id":"x","name":"n","sprite":{"sheet":"s.png","frameW":1,"frameH":1,"states":{"idle":{"row":0}}}})", "sprite.states.idle.frames"},
        {R"({"id":"x","name":"n","theme":{"primary":null,"glow":"#fff"}})", nullptr},
        {R"([1])", "expected an object"},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest(c.text);
        if (!c.error) {
            EXPECT_TRUE(m) << c.text << ": " << m.error().display();
        } else {
            ASSERT_FALSE(m) << c.text;
            EXPECT_NE(m.error().display().find(c.error), std::string::npos) << c.text << ": " << m.error().display();
        }
    }
}

TEST(PetManifest, WritesOptionalMembersOnlyWhenPresentAndKeepsSpriteStates) {
    // The members come in mixed order. Inside sprite, an empty states map stands next to walk, a
    // state given directly as a member.
    auto m = parse_manifest(R"({"live2d":{"model":"m.json"},"sprite":{"sheet":"s.png","frameW":64,"frameH":32,"states":{},"walk":{"row":2,"frames":4}},
        "theme":{"glow":"#abc"},"base":"b.png","states":{},"id":"x","name":"n","kind":"sprite"})");
    ASSERT_TRUE(m) << m.error().display();
    // The order is that of the writer, not of the input, and the empty top-level states map is
    // dropped.
    EXPECT_EQ(written_keys(*m), (std::vector<std::string>{"schema", "id", "name", "kind", "desc", "size", "persona", "theme", "author", "version",
                                                          "base", "sprite", "live2d"}));
    const auto j = manifest_to_json(*m);
    // Here the empty states map stays and walk keeps its place beside it. The defaults are written
    // out: fps 8.0, and col 0 for walk.
    EXPECT_EQ(core::dump_json(j["sprite"]), R"({"sheet":"s.png","frameW":64,"frameH":32,"fps":8.0,"states":{},"walk":{"row":2,"frames":4,"col":0}})");
    EXPECT_EQ(core::dump_json(j["theme"]), R"({"glow":"#abc"})");
    // What is written reads back to the same record.
    auto again = parse_manifest(core::dump_json(j, 2));
    ASSERT_TRUE(again) << again.error().display();
    // Equal text means equal members, values and order, so the defaults written the first time do
    // not shift on a second pass.
    EXPECT_EQ(core::dump_json(manifest_to_json(*again)), core::dump_json(j));
    EXPECT_NE(core::dump_json(j, 2).find("\n  \"schema\": 1,\n  \"id\": \"x\""), std::string::npos);
}

TEST(PetManifest, IdRuleAndExtensions) {
    // From 1 to 80 ASCII letters, digits, hyphens or underscores. Without dots and slashes an id
    // cannot lead out of its folder when used as a folder name.
    const std::pair<std::string, bool> ids[] = {
        {"a", true}, {"A-b_9", true}, {std::string(80, 'z'), true}, {std::string(81, 'z'), false}, {"", false},
        {"a.b", false}, {"a b", false}, {"../x", false}, {"x/y", false}, {"caf\xc3\xa9", false},
    };
    for (const auto& [id, valid] : ids) EXPECT_EQ(is_valid_pack_id(id), valid) << id;
    EXPECT_EQ(lower_extension("PIC.PNG"), "png");
    // A dot counts only in the last part of the path, and only the text after the last dot is
    // taken. A name that is not valid UTF-8 has no extension, even if it ends in .png.
    EXPECT_EQ(lower_extension("dir.d/noext"), "");
    EXPECT_EQ(lower_extension("a.tar.GZ"), "gz");
    EXPECT_EQ(lower_extension("bad\xff.png"), "");
    EXPECT_EQ(media_type("apng"), "image/apng");
    EXPECT_EQ(media_type("jpeg"), "image/jpeg");
}

}  // namespace
}  // namespace tarnlex::pet_pack
