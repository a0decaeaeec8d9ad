// The message archive: a mirror of the latest non-empty reading, never erased by an empty one.
#include <gtest/gtest.h>

#include "database/database.h"
#include "support/temp_dir.h"
#include "transcripts/message_archive.h"
#include "support/migrated_database.h"

namespace tarnlex::transcripts::claude_sessions {
namespace {

// Even positions are human and odd ones assistant, with texts "m0", "m1" and so on, so numbered(7)
// equals the first seven messages of numbered(10).
std::vector<SessionMessage> numbered(int n) {
    std::vector<SessionMessage> out;
    for (int i = 0; i < n; ++i) out.push_back({i % 2 ? "assistant" : "human", "m" + std::to_string(i), "ts", std::nullopt});
    return out;
}

TEST(Archive, ContentHashIsSipHash13WithZeroKeys) {
    // The same value CPython gives hash(b"human\xffhello\xff") with PYTHONHASHSEED=0 (SipHash-1-3, keys 0).
    EXPECT_EQ(content_hash("human", "hello"), "38df9c87e2a390fb");
    EXPECT_EQ(content_hash("human", "hello").size(), 16u);
}

TEST(Archive, MirrorsTheLatestReadingAndKeepsRowsAfterAnEmptyOne) {
    tarnlex::testing::TempDir dir;
    auto db = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
    ASSERT_TRUE(db);
    archive_messages(**db, "s1", "/p", numbered(10));
    auto rows = load_archived_messages(**db, "s1");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 10u);
    // Indexes start at zero, so the last of ten rows has index 9.
    EXPECT_EQ((*rows)[9].message_index, 9);

    auto shorter = numbered(7);
    // Row 0 keeps its text but loses its time; the later checks thus show that kept rows are
    // rewritten, not just that rows 7 to 9 are dropped.
    shorter[0].timestamp = std::nullopt;
    archive_messages(**db, "s1", "/p", shorter);
    rows = load_archived_messages(**db, "s1");
    ASSERT_EQ(rows->size(), 7u);
    EXPECT_EQ((*rows)[0].timestamp, std::nullopt);
    EXPECT_EQ((*rows)[0].content_hash, content_hash("human", "m0"));

    archive_messages(**db, "s1", "/p", {});
    // The seven rows of the previous reading stay. An id without rows gives an empty list, not an
    // error.
    EXPECT_EQ(load_archived_messages(**db, "s1")->size(), 7u);
    EXPECT_TRUE(load_archived_messages(**db, "other")->empty());
}

}  // namespace
}  // namespace tarnlex::transcripts::claude_sessions
