// A screen's grids come from the system zeroed: the pages of a large grid stay unresident until a
// row is written, so an idle terminal does not cost its full (and alternate) grid.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "pty/limits.h"
#include "pty/screen_cells.h"

namespace tarnlex::pty::screen {
namespace {

// Resident pages of the pages [p, p + bytes) lies in.
std::size_t resident_pages(const void* p, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(p) + bytes;
    std::vector<unsigned char> in((last - first + page - 1) / page);
    EXPECT_EQ(::mincore(reinterpret_cast<void*>(first), last - first, in.data()), 0);
    std::size_t n = 0;
    for (unsigned char c : in) n += c & 1;
    return n;
}

TEST(ScreenGridMemory, ALargeGridIsResidentOnlyWhereWritten) {
    Grid grid;
    grid.resize(limits::kMaxRows, limits::kMaxCols);
    const std::size_t bytes = grid.cells.size() * sizeof(Cell);
    EXPECT_EQ(resident_pages(grid.cells.begin(), bytes), 0u);
    grid.edit_row(3)[0] = Cell{'x', Pen{}};
    // One row written: a page of it (a huge page where the system backs the mapping with them).
    EXPECT_GE(resident_pages(grid.cells.begin(), bytes), 1u);
    EXPECT_LE(resident_pages(grid.cells.begin(), bytes) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), 4u << 20);
}

TEST(ScreenGridMemory, GridsAreErasedAndKeepTheirRowsAcrossResizesAndCopies) {
    for (const auto& [rows, cols] : {std::pair{2, 3}, std::pair{300, 400}}) {
        SCOPED_TRACE(::testing::Message() << rows << "x" << cols);
        Grid grid;
        grid.resize(rows, cols);
        for (const Cell& c : grid.cells) ASSERT_EQ(c.ch, 0u);
        grid.edit_row(1)[2] = Cell{'q', Pen{1, 2, 3}};
        Grid copy = grid;
        copy.resize(rows + 1, cols + 1);
        EXPECT_EQ(copy.row(1)[2].ch, U'q');
        EXPECT_EQ(copy.row(1)[2].pen, (Pen{1, 2, 3}));
        EXPECT_EQ(copy.row(rows)[cols].ch, 0u);
        EXPECT_EQ(grid.row(1)[2].ch, U'q');  // the copy has its own cells
        Grid moved = std::move(copy);
        EXPECT_EQ(moved.row(1)[2].ch, U'q');
    }
}

}  // namespace
}  // namespace tarnlex::pty::screen
