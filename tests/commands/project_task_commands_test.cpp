// The project task commands through the dispatcher: the CommandError form of their refusals,
// candidates in both record forms, and one task started, read and stopped on a real terminal.
#include <gtest/gtest.h>

#include "commands/groups.h"
#include "core/json_utils.h"
#include "database/database.h"
#include "ipc/dispatcher.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "project_task/runtime.h"
#include "pty/in_process_backend.h"
#include "startup/app_state.h"
#include "support/temp_dir.h"
#include "support/migrated_database.h"

namespace tarnlex::commands {
namespace {

using ipc::Reply;
using nlohmann::json;

// The backend is kept as a member besides being managed by the dispatcher, so a test can read the
// terminal's output directly while the commands start and stop tasks on the same object.
struct TaskCommands {
    tarnlex::testing::TempDir dir;
    ipc::Dispatcher dispatcher;
    std::shared_ptr<pty::InProcessBackend> pty = std::make_shared<pty::InProcessBackend>();
    std::unique_ptr<ipc::TestTransport> transport;

    TaskCommands() {
        auto state = std::make_shared<startup::AppState>();
        auto db = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
        // A constructor cannot use the ASSERT_ macros, so a database that does not open ends the
        // test with an exception.
        if (!db) throw std::runtime_error(db.error().display());
        state->db = *db;
        dispatcher.shared().manage(state);
        dispatcher.shared().manage(std::make_shared<project_task::ProjectTaskRuntime>());
        // The cast makes the managed type the PtyBackend interface instead of the concrete class.
        // Both pointers share ownership of one backend.
        dispatcher.shared().manage(std::static_pointer_cast<pty::PtyBackend>(pty));
        ipc::Registrar reg(dispatcher);
        // Three groups are registered because the table of refusals covers commands from all of
        // them.
        register_framework_detection_commands(reg);
        register_project_task_commands(reg);
        register_maven_detection_commands(reg);
        transport = std::make_unique<ipc::TestTransport>(dispatcher);
    }
    Reply call(const std::string& name, json args = json::object()) { return transport->call(name, std::move(args)); }
    // For calls that should succeed. On any other outcome it records the failure and returns null,
    // since the message of a refusal need not be JSON and parsing it could throw.
    json ok(const std::string& name, json args = json::object()) {
        Reply r = call(name, std::move(args));
        EXPECT_EQ(r.kind, Reply::Kind::resolved) << name << ": " << r.message;
        return r.kind == Reply::Kind::resolved ? core::parse_json_or_throw(r.json) : json();
    }
    // A CommandError travels as JSON text inside the reply's message, so the message is parsed and
    // returned. Text that is not JSON gives a discarded value instead of an exception, which the
    // batch test makes use of.
    json refused(const std::string& name, json args) {
        Reply r = call(name, std::move(args));
        EXPECT_EQ(r.kind, Reply::Kind::rejected) << name;
        return core::parse_json(r.message);
    }
};

TEST(ProjectTaskCommands, RefusalsCarryTheirCodes) {
    TaskCommands f;
    const auto missing = (f.dir / "missing").string();
    struct Case {
        std::string command;
        json args;
        json error;
    };
    // Each error is compared as a whole object, so an additional key would fail too. An unknown id
    // has the same code and text whether the task is read or started, while blank paths, port 0
    // and missing folders count as bad input.
    const std::vector<Case> cases = {
        {"get_project_task", {{"id", 999}}, {{"code", "NOT_FOUND"}, {"message", "未找到: 项目任务 999 不存在"}}},
        {"start_project_task", {{"taskId", 999}, {"cols", 80}, {"rows", 24}},
         {{"code", "NOT_FOUND"}, {"message", "未找到: 项目任务 999 不存在"}}},
        {"list_project_tasks", {{"projectPath", "  "}},
         {{"code", "INVALID_INPUT"}, {"message", "参数无效: project_path 不能为空"}}},
        {"stop_port_process", {{"port", 0}}, {{"code", "INVALID_INPUT"}, {"message", "参数无效: 端口号无效"}}},
        {"scan_project_tasks", {{"projectPath", missing}},
         {{"code", "INVALID_INPUT"}, {"message", "参数无效: 不是有效目录: " + missing}}},
        {"detect_maven_project", {{"projectPath", missing}},
         {{"code", "INVALID_INPUT"}, {"message", "参数无效: 不是有效目录: " + missing}}},
    };
    for (const auto& c : cases) EXPECT_EQ(f.refused(c.command, c.args), c.error) << c.command;
    // A query is milder than an action on the same input: port 0 is simply not listening here,
    // though stopping it is refused above. Likewise, a missing folder has no framework, though
    // scanning it for tasks is an error.
    EXPECT_EQ(f.ok("check_port_listening", {{"port", 0}}), false);
    EXPECT_EQ(f.ok("detect_framework", {{"path", missing}}), nullptr);
    // No task has been started in this test, so nothing waits for request 5; the report is still
    // accepted, with null allowed for the pid and the error.
    EXPECT_EQ(f.ok("report_task_started", {{"reqId", 5}, {"ok", true}, {"pid", nullptr}, {"err", nullptr}}), nullptr);
}

TEST(ProjectTaskCommands, BatchTakesBothCandidateFormsAndATaskRuns) {
    TaskCommands f;
    const std::string project = f.dir.path().string();
    // The array form gives name, command, port and source by position, so 8080 must come back as
    // the second task's port_hint. The first candidate leaves its port out.
    json tasks = f.ok("create_project_tasks_batch",
                      {{"projectPath", project},
                       {"candidates", json::array({json{{"name", "echo"}, {"command", "echo ready-$((6*7))"}, {"source", "s"}},
                                                   json::array({"sleep", "sleep 300", 8080, "t"})})}});
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[1]["port_hint"], 8080);
    // An array with a name alone is too short to be a candidate. Nothing is stored from it, as the
    // status list below still has two tasks.
    EXPECT_EQ(f.refused("create_project_tasks_batch", {{"projectPath", project}, {"candidates", json::array({json::array({"x"})})}})
                  .is_discarded(),
              true);  // a plain decoder text, not a CommandError

    const auto id = tasks[0]["id"].get<std::int64_t>();
    json pid = f.ok("start_project_task", {{"taskId", id}, {"cols", 120}, {"rows", 30}});
    // Fatal, because ok returns null after a failure and the conversion to a number in the loop
    // would throw on that.
    ASSERT_TRUE(pid.is_number());
    std::string seen;
    // The terminal may hand over the text in pieces, so they are joined before searching. Waiting
    // for "ready-42" proves that a shell ran the command: an echo of the typed line would show
    // "ready-$((6*7))" instead. A failed read ends the test, so the loop does not spin on a closed
    // terminal.
    while (seen.find("ready-42") == std::string::npos) {
        auto chunk = f.pty->read(pid.get<std::uint32_t>());
        ASSERT_TRUE(chunk) << chunk.error();
        seen.append(chunk->begin(), chunk->end());
    }
    json status = f.ok("get_project_tasks_runtime_status");
    ASSERT_EQ(status.size(), 2u);
    // The first task still counts as running after its output has been read, and it carries the id
    // that the start returned. The second was stored but not started, so it is idle.
    EXPECT_EQ(status[0]["status"], "running");
    EXPECT_EQ(status[0]["pty_pid"], pid);
    EXPECT_EQ(status[1]["status"], "idle");
    // The task is stopped before the project's tasks are deleted, so no terminal is left running
    // for a record that is gone.
    EXPECT_EQ(f.ok("stop_project_task", {{"taskId", id}}), nullptr);
    EXPECT_EQ(f.ok("delete_all_project_tasks", {{"projectPath", project}}), nullptr);
    EXPECT_TRUE(f.ok("list_all_project_tasks").empty());
}

}  // namespace
}  // namespace tarnlex::commands
