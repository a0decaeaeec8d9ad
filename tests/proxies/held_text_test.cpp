// A long held text: every byte back in order in slices of the bound, whatever its length, and
// each block beyond its first MiB no longer in memory but in an unnamed private file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "core/private_temp.h"
#include "proxies/held_text.h"

namespace tarnlex::proxies {
namespace {

// Descriptors of this process open on a file in the private temporary folder.
int private_files_open() {
    const auto dir = core::private_temp_dir();
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && dir && target.string().starts_with(dir->string())) ++count;
    }
    return count;
}

TEST(HeldText, EveryByteBackInOrderAndALongTextOnDisk) {
    const int before = private_files_open();
    for (const std::size_t length : {std::size_t{0}, std::size_t{10}, HeldText::kInMemory, HeldText::kInMemory + 1,
                                     3 * HeldText::kInMemory + 12345}) {
        SCOPED_TRACE(length);
        std::string text(length, '\0');
        for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
        HeldText held;
        // Appended in pieces of an odd size, so they straddle every block.
        for (std::size_t at = 0; at < length; at += 1000) held.append(std::string_view(text).substr(at, 1000));
        EXPECT_EQ(held.size(), length);
        EXPECT_EQ(private_files_open() - before, length >= HeldText::kInMemory + HeldText::kBlock ? 1 : 0);
        // Moved, it is the same text, and the file goes with it.
        HeldText moved = std::move(held);
        for (int pass = 0; pass < 2; ++pass) {
            std::string back;
            bool bounded = true;
            EXPECT_TRUE(moved.for_each_slice([&](std::string_view slice) {
                bounded = bounded && !slice.empty() && slice.size() <= HeldText::kSlice;
                back.append(slice);
                return true;
            }));
            EXPECT_TRUE(bounded);
            EXPECT_TRUE(back == text) << back.size();
        }
        // A reader that stops is stopped at once.
        int slices = 0;
        EXPECT_EQ(moved.for_each_slice([&](std::string_view) { return ++slices < 2; }), length <= HeldText::kSlice);
    }
    EXPECT_EQ(private_files_open(), before);
}

}  // namespace
}  // namespace tarnlex::proxies
