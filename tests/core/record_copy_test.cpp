// One listed record made from another: fields matched by key and type, the rest left as the
// target starts them.
#include <gtest/gtest.h>

#include "core/record_copy.h"

namespace tarnlex::core {
namespace {

struct Source {
    std::string id, name;
    bool on = false;
    std::optional<std::string> note;
    std::int64_t count = 0;  // the target holds it as text: not taken
    std::string only_here;
};
constexpr auto fields_of(const Source*) {
    using S = Source;
    return std::tuple{field("id", &S::id),       field("name", &S::name),   field("on", &S::on),
                      field("note", &S::note),   field("count", &S::count), field("only_here", &S::only_here)};
}

struct Target {
    std::string name = "start";
    std::string id;
    std::optional<std::string> note = "kept";
    bool on = false;
    std::string count = "n";
    std::string mode = "auto";  // no such key in the source
    bool operator==(const Target&) const = default;
};
constexpr auto fields_of(const Target*) {
    using T = Target;
    return std::tuple{field("name", &T::name), field("id", &T::id),       field("note", &T::note),
                      field("on", &T::on),     field("count", &T::count), field("mode", &T::mode)};
}

TEST(RecordCopy, FieldsMatchedByKeyAndTypeWhateverTheirOrder) {
    const Source source{"i1", "n1", true, std::nullopt, 42, "x"};
    EXPECT_EQ(copy_record<Target>(source), (Target{"n1", "i1", std::nullopt, true, "n", "auto"}));
}

}  // namespace
}  // namespace tarnlex::core
