// The task store on a real sessions.db: creation and its duplicate rule, order, the dynamic
// update, the panel state, and the artifact folder of a task.
#include <gtest/gtest.h>

#include "project_task/store.h"
#include "project_task/task_suite.h"
#include "support/db_probe.h"

namespace tarnlex::project_task {
namespace {

using tarnlex::testing::TempDir;

// Each test gets a folder and a database of its own, so ids, row counts and display orders start
// afresh and no test depends on another.
class TaskStore : public ::testing::Test {
protected:
    TempDir tmp_;
    // Members are built in the order they are declared, so tmp_ has to stand before db_, which
    // opens its file inside that folder. On the way out db_ goes first and gives up its share of
    // the database before the folder object ends.
    std::shared_ptr<database::Database> db_ = test::open_test_db(tmp_.path());

    // Creates a task that has only the required texts. A failure is recorded with its error text,
    // but the test runs on with a default ProjectTask, because a fatal assertion cannot be used in
    // a function that returns a value.
    ProjectTask make(const std::string& project, const std::string& command, const std::string& name = "task") {
        // The input takes the name before the command, the reverse of this helper's own
        // parameters. Swapping them would still compile, since both are strings.
        auto task = create(*db_, {project, name, command, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
        EXPECT_TRUE(task) << task.error().display();
        return task.value_or(ProjectTask{});
    }
};

// The duplicate rule looks at the project path and the trimmed command. The name plays no part:
// the second call gets the first row back with its old name, and "other name" is dropped.
TEST_F(TaskStore, DuplicateCommandReturnsTheExistingTaskUntouched) {
    auto first = make("/p", "npm run dev", "dev");
    auto second = make("/p", "  npm run dev  ", "other name");
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.name, "dev");
    EXPECT_EQ(second.command, "npm run dev");
    // Paths are compared as passed: a trailing slash is another project.
    EXPECT_NE(make("/p/", "npm run dev").id, first.id);
    // Three calls to make leave two rows, one for "/p" and one for "/p/". The count is read as
    // text, hence the quoted 2.
    EXPECT_EQ(testing::scalar_text(*db_, "SELECT COUNT(*) FROM project_tasks"), "2");
}

// Covers the blank checks first and then the position that a new task gets among those of its
// project.
TEST_F(TaskStore, ValidationTextsAndOrderOfAppending) {
    struct Case {
        CreateProjectTaskInput input;
        std::string message;
    };
    // Each case leaves exactly one required field blank, so the message must name that field. The
    // tab in the last case shows that blank means any such whitespace and not just spaces.
    const std::vector<Case> cases = {
        {{"   ", "n", "c", {}, {}, {}, {}}, "参数无效: project_path 不能为空"},
        {{"/p", " ", "c", {}, {}, {}, {}}, "参数无效: name 不能为空"},
        {{"/p", "n", "\t", {}, {}, {}, {}}, "参数无效: command 不能为空"},
    };
    for (const auto& c : cases) {
        auto r = create(*db_, c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.message);
    }
    EXPECT_EQ(make("/p", "a").display_order, 0);
    auto b = make("/p", "b");
    EXPECT_EQ(b.display_order, 1);
    // The sixth slot of the update is display_order; the empty ones before it leave their columns
    // alone. The jump from 1 to 5 makes a gap that the next creation has to cope with.
    ASSERT_TRUE(update(*db_, b.id, {{}, {}, {}, {}, {}, 5}));
    // A new task goes one past the highest position, not to the number of rows: with 0 and 5 in
    // use it gets 6, where a count would have given 2.
    EXPECT_EQ(make("/p", "c").display_order, 6);
    // Positions are counted per project, so the same command in "/q" starts again at 0.
    EXPECT_EQ(make("/q", "a").display_order, 0);
    auto listed = list_for_project(*db_, "/p");
    ASSERT_TRUE(listed);
    std::vector<std::string> commands;
    for (const auto& t : *listed) commands.push_back(t.command);
    EXPECT_EQ(commands, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(list_for_project(*db_, "   ").error().display(), "参数无效: project_path 不能为空");
}

TEST_F(TaskStore, UpdateSetsOnlyGivenColumnsAndTouchesTheTime) {
    auto t = make("/p", "npm run dev");
    // An old fixed time makes the later change visible at once. Without it, an update right after
    // the creation could write the same time text and the comparison would prove nothing.
    testing::exec_sql(*db_, "UPDATE project_tasks SET updated_at = '2000-01-01 00:00:00'");
    // An update with no field given is still valid: it writes updated_at and nothing else, which
    // the unchanged name confirms.
    ASSERT_TRUE(update(*db_, t.id, {}));
    auto touched = get_by_id(*db_, t.id);
    ASSERT_TRUE(touched);
    EXPECT_NE(touched->updated_at, "2000-01-01 00:00:00");
    EXPECT_EQ(touched->name, "task");

    // The slots are name, command, cwd, env, port_hint and display_order. The command is left
    // empty here, and the check at the end of this block sees that it kept its value.
    ASSERT_TRUE(update(*db_, t.id, {"web", {}, "sub", EnvMap{{"A", "1"}}, 5173, {}}));
    // The query needs no WHERE because the table holds a single row until the second task is made
    // below.
    EXPECT_EQ(testing::scalar_text(*db_, "SELECT env_json FROM project_tasks"), R"({"A":"1"})");
    auto changed = get_by_id(*db_, t.id);
    EXPECT_EQ(changed->name, "web");
    EXPECT_EQ(changed->cwd, "sub");
    EXPECT_EQ(changed->port_hint, 5173);
    EXPECT_EQ(changed->command, "npm run dev");

    // Even an empty update must find its row, so an unknown id is reported and not passed over as
    // nothing to do.
    EXPECT_EQ(update(*db_, 42, {}).error().display(), "未找到: 项目任务 42 不存在");
    // The unique index holds for updates too: a database error, not a silent merge.
    auto other = make("/p", "cargo run");
    auto clash = update(*db_, other.id, {{}, "npm run dev", {}, {}, {}, {}});
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().kind(), AppError::Kind::Database);
}

// The two damaged columns are treated differently: unreadable env text is read as no value, while
// a port out of range makes the whole read fail.
TEST_F(TaskStore, RowsReadBackAsStoredOrAsTheirDefaults) {
    auto t = make("/p", "x");
    testing::exec_sql(*db_, "UPDATE project_tasks SET env_json = 'not json'");
    EXPECT_EQ(get_by_id(*db_, t.id)->env, std::nullopt);
    // The JSON keeps a fixed key order, and env is among the keys although it has no value at this
    // point. Readers can therefore count on the full set of keys.
    auto json = to_json(*get_by_id(*db_, t.id));
    std::vector<std::string> keys;
    for (const auto& [k, v] : json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_path", "name", "command", "cwd", "env", "port_hint",
                                              "display_order", "source", "created_at", "updated_at"}));
    // 70000 is above 65535, the highest port number, so the row is refused with a database error
    // instead of being cut down to some other port.
    testing::exec_sql(*db_, "UPDATE project_tasks SET port_hint = 70000");
    EXPECT_EQ(get_by_id(*db_, t.id).error().kind(), AppError::Kind::Database);
}

// One bad candidate does not stop the batch. The blank command is skipped, while the repeated
// command is no failure and yields the task that already exists.
TEST_F(TaskStore, BatchKeepsCandidateOrderAndSkipsFailures) {
    const std::vector<TaskCandidate> candidates = {{"dev", "npm run dev", 3000, "package.json:scripts.dev"},
                                                   {"bad", "   ", std::nullopt, "x"},
                                                   {"dev again", "npm run dev", std::nullopt, "y"},
                                                   {"test", "npm test", std::nullopt, "package.json:scripts.test"}};
    auto tasks = create_batch(*db_, "/p", candidates);
    // Four candidates give three results, and the first two are the same row. Callers must not
    // take the size of the result for the number of new tasks.
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].id, tasks[1].id);
    EXPECT_EQ(tasks[0].port_hint, 3000);
    EXPECT_EQ(tasks[0].source, "package.json:scripts.dev");
    // "npm test" gets position 1, straight after "dev" at 0: neither the skipped candidate nor the
    // duplicate used up a position.
    EXPECT_EQ(tasks[2].display_order, 1);
}

TEST_F(TaskStore, PanelStateDefaultsAndUpserts) {
    // Reading the state of a project that was never stored succeeds with both flags off, so
    // callers need no special case for a first visit.
    auto fresh = get_ui_state(*db_, "/p");
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->is_folded);
    EXPECT_FALSE(fresh->is_pinned);
    ASSERT_TRUE(set_ui_state(*db_, "/p", true, false));
    // The second write for the same path must replace the first one. The read below sees is_pinned
    // turned on and is_folded kept.
    ASSERT_TRUE(set_ui_state(*db_, "/p", true, true));
    auto stored = get_ui_state(*db_, "/p");
    EXPECT_EQ(to_json(*stored), (nlohmann::ordered_json{{"project_path", "/p"}, {"is_folded", true}, {"is_pinned", true}}));
}

// The tasks are filled in by hand and never stored: artifact_dir_of works from the fields of the
// task and the folders on disk, without the database.
TEST_F(TaskStore, ArtifactFolderByKindModuleAndNamedProgram) {
    const auto root = tmp_ / "proj";
    for (const char* dir : {"backend/target", "web/build", "target/debug", "app/bin", "plain"})
        std::filesystem::create_directories(root / dir);
    tarnlex::testing::write_file(root / "tools/run", "#!/bin/sh\n");
    // The file has no extension that marks it as a program, so it is given the owner's execute
    // permission.
    std::filesystem::permissions(root / "tools/run", std::filesystem::perms::owner_all);
    struct Case {
        std::string command, source;
        std::optional<std::string> cwd;
        std::string path;
        bool found;
    };
    const std::string p = root.string();
    // The folder in front of the build file named in source selects the module: "backend/pom.xml"
    // leads to backend/target. Without an output folder the answer is the module itself if it
    // exists (plain), otherwise the project root (lib), with found false. A blank cwd counts as
    // none. For a named program the answer is the folder holding it, and app/bin is found although
    // server.exe was never written there.
    const std::vector<Case> cases = {
        {"mvn spring-boot:run", "backend/pom.xml:spring-boot-maven-plugin", {}, p + "/backend/target", true},
        {"mvn test", "lib/pom.xml", {}, p, false},
        {"npm run 'dev'", "web/package.json:scripts.dev", {}, p + "/web/build", true},
        {"npm run 'dev'", "plain/package.json:scripts.dev", {}, p + "/plain", false},
        {"cargo run", "Cargo.toml:[package]", std::string("  "), p + "/target/debug", true},
        {"x", "cmake build + app/bin/server.exe", {}, p + "/app/bin", true},
        {"x", "tools/run", {}, p + "/tools", true},
        {"echo", "free text", {}, p, false},
    };
    for (const auto& c : cases) {
        ProjectTask t;
        t.project_path = p;
        t.command = c.command;
        t.source = c.source;
        t.cwd = c.cwd;
        auto r = artifact_dir_of(t);
        EXPECT_EQ(r.path, c.path) << c.source;
        EXPECT_EQ(r.found, c.found) << c.source;
    }
}

}  // namespace
}  // namespace tarnlex::project_task
