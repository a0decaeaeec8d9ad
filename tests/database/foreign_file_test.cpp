// Another program's SQLite file is read with its schema distrusted and every statement bounded
// in time: a crafted view can neither run an unsafe function nor hold a command forever.
#include <gtest/gtest.h>

#include "database/sqlite.h"
#include "support/temp_dir.h"

namespace tarnlex::database::sql {
namespace {

TEST(ForeignDatabase, CraftedViewsAreRefusedOrInterrupted) {
    tarnlex::testing::TempDir dir;
    const auto path = dir / "other.db";
    {
        auto made = Connection::open(path, OpenMode::ReadWriteCreate);
        ASSERT_TRUE(made);
        ASSERT_TRUE(made->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);"
                               "CREATE VIEW unsafe AS SELECT load_extension('/nonexistent/x');"
                               "CREATE VIEW endless AS WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c)"
                               " SELECT count(*) FROM c;"));
    }
    struct Case {
        const char* sql;
        const char* error_part;  // empty: runs
    };
    const Case cases[] = {
        {"SELECT x FROM t", ""},
        {"SELECT * FROM unsafe", "unsafe use of load_extension"},
        {"SELECT * FROM endless", "interrupted"},
        {"INSERT INTO t VALUES (2)", "readonly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto conn = Connection::open(path, OpenMode::ForeignReadOnly, std::chrono::milliseconds(200));
        ASSERT_TRUE(conn);
        auto stmt = conn->prepare(c.sql);
        Result<bool> stepped = stmt ? stmt->step() : Result<bool>(std::unexpected(stmt.error()));
        if (*c.error_part == '\0') {
            ASSERT_TRUE(stepped) << stepped.error().display();
        } else {
            ASSERT_FALSE(stepped);
            EXPECT_NE(stepped.error().display().find(c.error_part), std::string::npos) << stepped.error().display();
        }
    }
}

}  // namespace
}  // namespace tarnlex::database::sql
