// The runner on the in-process terminal back end with real bash: one terminal per running task,
// how runs end, stop and restart ending whole process trees, and delete past a stuck start.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>

#include "core/files.h"
#include "project_task/process_tree.h"
#include "project_task/runtime.h"
#include "project_task/task_suite.h"
#include "pty/in_process_backend.h"

namespace tarnlex::project_task {
namespace {

using tarnlex::testing::TempDir;
using test::eventually;

// Alive and not a zombie.
bool process_running(pid_t pid) {
    // The command name in this line stands in parentheses and may itself hold spaces or a closing
    // parenthesis, so the search runs from the end. In "12 (a) b) S 1" the last parenthesis is
    // followed by a space and then the state letter S, two characters on. A killed process keeps
    // its entry as Z until its parent collects it, and that counts as ended here; a missing entry
    // does too.
    auto stat = core::read_file(fmt::format("/proc/{}/stat", pid));
    if (!stat) return false;
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// Polls until the file holds a positive number. The shell creates the file before echo writes into
// it, so an empty file reads as 0 and is tried again. The result is 0 when the wait gives up.
pid_t pid_from_file(const std::filesystem::path& file) {
    pid_t pid = 0;
    eventually([&] {
        auto text = core::read_file(file);
        pid = text ? static_cast<pid_t>(std::atol(text->c_str())) : 0;
        return pid > 0;
    });
    return pid;
}

// Members are built in the order written and destroyed in reverse, so the runtime goes first, then
// the back end, the database and last the folder they work in.
class TaskRunner : public ::testing::Test {
protected:
    TempDir tmp_;
    std::shared_ptr<database::Database> db_ = test::open_test_db(tmp_.path());
    pty::InProcessBackend pty_;
    ProjectTaskRuntime runtime_{std::chrono::milliseconds(200)};

    // Stores a task whose project path is the temporary folder, which is why files that a command
    // writes by relative name turn up under tmp_. A failed insert is recorded as a test failure
    // and gives id 0.
    std::int64_t task(const std::string& command) {
        auto t = create(*db_, {tmp_.path().string(), "t", command, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
        EXPECT_TRUE(t) << t.error().display();
        return t ? t->id : 0;
    }
    // Picks one task out of the status of them all. An id that is not listed gives a default-built
    // status, so a caller sees a wrong value and not an error.
    TaskRuntimeStatus status_of(std::int64_t id) {
        auto all = runtime_.runtime_status(*db_);
        EXPECT_TRUE(all);
        for (const auto& s : all.value_or(std::vector<TaskRuntimeStatus>{}))
            if (s.task_id == id) return s;
        return {};
    }
    ::testing::AssertionResult status_becomes(std::int64_t id, const std::string& status) {
        return eventually([&] { return status_of(id).status == status; });
    }
};

TEST_F(TaskRunner, StartingARunningTaskGivesItsTerminal) {
    auto id = task("sleep 600");
    // The second start asks for another size on purpose: the answer must still be the first
    // terminal's id, with one terminal open.
    auto first = runtime_.start(*db_, pty_, id, 80, 24);
    ASSERT_TRUE(first) << first.error().display();
    auto second = runtime_.start(*db_, pty_, id, 100, 30);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(pty_.list_active().size(), 1u);
    auto s = status_of(id);
    EXPECT_EQ(s.status, "running");
    EXPECT_EQ(s.pty_pid, *first);
    // The colon after the id matters: without it, the prefix for task 1 would also match a session
    // of task 12.
    EXPECT_TRUE(pty_.list_active().front().second.value_or("").starts_with(fmt::format("project-task:{}:", id)));
    ASSERT_TRUE(runtime_.stop(pty_, id));
    EXPECT_TRUE(status_becomes(id, "idle"));
}

TEST_F(TaskRunner, ARunThatEndsByItselfIsExitedOrCrashedByItsCode) {
    struct Case {
        std::string command;
        std::string status;
        int code;
    };
    // Here exit ends the task's own shell, so the run is over: code 0 reads as exited, code 1 as
    // crashed. The end is noticed some time after the start returns, hence the polling. Afterwards
    // both times are kept but the terminal id is gone.
    for (const auto& c : std::vector<Case>{{"exit 0", "exited", 0}, {"exit 1", "crashed", 1}}) {
        auto id = task(c.command);
        ASSERT_TRUE(runtime_.start(*db_, pty_, id, 80, 24));
        ASSERT_TRUE(status_becomes(id, c.status)) << c.command;
        auto s = status_of(id);
        EXPECT_EQ(s.exit_code, c.code);
        EXPECT_TRUE(s.started_at && s.exited_at);
        EXPECT_EQ(s.pty_pid, std::nullopt);
    }
}

TEST_F(TaskRunner, TheBannerShowsFolderAndCommandAndTheShellStays) {
    // The banner prints the command unexpanded, with $((40+2)) in it, so "done-42" can come only
    // from the shell having run it. The status is still running after the echo, because the shell
    // outlives the command.
    auto id = task("echo done-$((40+2))");
    auto pid = runtime_.start(*db_, pty_, id, 200, 24);
    ASSERT_TRUE(pid);
    std::string seen;
    ASSERT_TRUE(eventually([&] {
        // Chunks are joined before the search, since a read may end in the middle of the awaited
        // text.
        if (auto chunk = pty_.read(*pid)) seen.append(chunk->begin(), chunk->end());
        return seen.find("done-42") != std::string::npos;
    }));
    EXPECT_NE(seen.find("▶ DIR : " + tmp_.path().string()), std::string::npos);
    EXPECT_NE(seen.find("▶ CMD : echo done-$((40+2))"), std::string::npos);
    EXPECT_EQ(status_of(id).status, "running");
    ASSERT_TRUE(runtime_.stop(pty_, id));
}

TEST_F(TaskRunner, StopEndsTheTreeEvenWhatLeftTheSession) {
    // The grandchild starts a session of its own: only the parent-link walk reaches it.
    auto id = task("setsid sleep 601 & echo $! > escaped.pid; sleep 602");
    ASSERT_TRUE(runtime_.start(*db_, pty_, id, 80, 24));
    // The id is read before the stop, and the process is seen alive first; otherwise its absence
    // afterwards would prove nothing.
    const pid_t escaped = pid_from_file(tmp_ / "escaped.pid");
    ASSERT_GT(escaped, 0);
    ASSERT_TRUE(process_running(escaped));
    ASSERT_TRUE(runtime_.stop(pty_, id));
    EXPECT_TRUE(status_becomes(id, "idle"));
    // A stopped run is forgotten and not recorded as an end: neither start time nor exit code
    // remains, unlike a run that ended by itself.
    auto s = status_of(id);
    EXPECT_EQ(s.started_at, std::nullopt);
    EXPECT_EQ(s.exit_code, std::nullopt);
    EXPECT_TRUE(eventually([&] { return !process_running(escaped); }));
    EXPECT_TRUE(runtime_.stop(pty_, id));  // idle: nothing to do
}

TEST_F(TaskRunner, RestartReplacesTheRunAndLeavesNoCrashedRecord) {
    auto id = task("sh -c 'setsid sleep 603 & echo $! > grand.pid; exec sleep 604'");
    auto old_pid = runtime_.start(*db_, pty_, id, 80, 24);
    ASSERT_TRUE(old_pid);
    const pid_t grandchild = pid_from_file(tmp_ / "grand.pid");
    ASSERT_TRUE(process_running(grandchild));
    // Without this removal the last pid_from_file call could read the first run's id at once,
    // instead of waiting for the file that the restarted command writes.
    std::filesystem::remove(tmp_ / "grand.pid");
    // Terminal ids belong to the back end and are not process ids, so the shell's process id is
    // asked for here, while the old terminal still exists.
    auto old_root = pty_.os_pid(*old_pid);
    ASSERT_TRUE(old_root);
    auto new_pid = runtime_.restart(*db_, pty_, id, 80, 24);
    ASSERT_TRUE(new_pid) << new_pid.error().display();
    EXPECT_NE(*new_pid, *old_pid);
    EXPECT_FALSE(process_running(static_cast<pid_t>(*old_root)));  // restart waited for it
    EXPECT_TRUE(eventually([&] { return !process_running(grandchild); }));
    // The old shell's end must not be taken for the end of the new run: the status stays running
    // and names the new terminal.
    auto s = status_of(id);
    EXPECT_EQ(s.status, "running");
    EXPECT_EQ(s.pty_pid, *new_pid);
    ASSERT_TRUE(runtime_.stop(pty_, id));
    EXPECT_TRUE(status_becomes(id, "idle"));
    const pid_t second = pid_from_file(tmp_ / "grand.pid");
    EXPECT_TRUE(eventually([&] { return !process_running(second); }));
}

// Only start needs the row. Stop and delete succeed for an id that does not exist, so repeating
// either does no harm.
TEST_F(TaskRunner, UnknownTaskAnswersNotFoundWithoutATerminal) {
    auto r = runtime_.start(*db_, pty_, 999, 80, 24);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "未找到: 项目任务 999 不存在");
    EXPECT_TRUE(pty_.list_active().empty());
    EXPECT_TRUE(runtime_.stop(pty_, 999));
    EXPECT_TRUE(runtime_.delete_task(*db_, pty_, 999));
}

// A back end whose spawn waits until released, as a start stuck on a slow terminal host.
class StuckSpawnBackend final : public pty::PtyBackend {
public:
    // Holds a reference, so the wrapped back end must outlive this one and any start still inside
    // spawn.
    explicit StuckSpawnBackend(pty::PtyBackend& inner) : inner_(inner) {}
    // Reports that the start has arrived, then blocks until release. Waiting gives up the mutex,
    // which lets release take it. Both flags stay set once set, so a later spawn passes straight
    // through, and the lock is dropped before the real spawn runs.
    Fallible<std::uint32_t> spawn(const pty::SpawnParams& params) override {
        std::unique_lock lock(mu_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
        lock.unlock();
        return inner_.spawn(params);
    }
    // Returns at once if spawn was entered earlier, because it waits on the flag and not on the
    // notification alone.
    void wait_entered() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }
    // The remaining calls go to the wrapped back end, so a terminal opened through this one can be
    // used and stopped through the other.
    Fallible<void> write(std::uint32_t id, const std::string& data) override { return inner_.write(id, data); }
    void read_later(std::uint32_t id, pty::ReadDone done) override { inner_.read_later(id, std::move(done)); }
    Fallible<void> resize(std::uint32_t id, std::uint16_t c, std::uint16_t r) override { return inner_.resize(id, c, r); }
    Fallible<void> kill(std::uint32_t id) override { return inner_.kill(id); }
    void exit_status_later(std::uint32_t id, pty::ExitDone done) override { inner_.exit_status_later(id, std::move(done)); }
    std::vector<pty::ActiveTerminal> list_active() override { return inner_.list_active(); }
    Fallible<std::shared_ptr<pty::OutputSubscription>> subscribe_output(std::uint32_t id) override {
        return inner_.subscribe_output(id);
    }
    Fallible<pty::Duration> idle_for(std::uint32_t id) override { return inner_.idle_for(id); }
    Fallible<std::uint32_t> os_pid(std::uint32_t id) override { return inner_.os_pid(id); }

private:
    pty::PtyBackend& inner_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
};

TEST_F(TaskRunner, DeletePastAStuckStartStillDeletesTheRow) {
    auto id = task("sleep 605");
    StuckSpawnBackend stuck(pty_);
    // This start blocks inside spawn on its own thread. The delete below has to return while it is
    // still blocked, since release comes after it on the test's thread; a delete that waited for
    // the start without limit would hang here.
    std::thread starter([&] { EXPECT_TRUE(runtime_.start(*db_, stuck, id, 80, 24)); });
    stuck.wait_entered();
    EXPECT_TRUE(runtime_.delete_task(*db_, stuck, id));
    EXPECT_EQ(get_by_id(*db_, id).error().kind(), AppError::Kind::NotFound);
    stuck.release();
    // The join comes before the stop so that the start has returned and its run can be found. The
    // start succeeds even though its row has been deleted meanwhile.
    starter.join();
    // The late run is still stopped by its task id, and its terminal ends.
    ASSERT_TRUE(runtime_.stop(pty_, id));
    EXPECT_TRUE(eventually([&] { return !runtime_.running_entry(id); }));
}

TEST_F(TaskRunner, DeleteAllStopsTheProjectsRunsAndRemovesItsRows) {
    auto a = task("sleep 606");
    auto b = task("sleep 607");
    ASSERT_TRUE(runtime_.start(*db_, pty_, a, 80, 24));
    ASSERT_TRUE(runtime_.start(*db_, pty_, b, 80, 24));
    // Removal is by project path, which both tasks share, and the runs are awaited separately
    // because their ends may be noticed after the rows are gone.
    ASSERT_TRUE(runtime_.delete_all(*db_, pty_, tmp_.path().string()));
    EXPECT_TRUE(list_project_rows(*db_, tmp_.path().string())->empty());
    EXPECT_TRUE(eventually([&] { return runtime_.running_snapshot().empty(); }));
}

TEST(TaskStartAcks, AReportReachesOnlyItsWaiter) {
    std::vector<std::optional<TaskStartAck>> answers;
    // The callback refers to the local list, so no request may stay pending past the test: 7 is
    // answered, 9 withdrawn and 10 ended.
    auto record = [&](std::optional<TaskStartAck> ack) { answers.push_back(std::move(ack)); };
    ASSERT_TRUE(start_acks().expect(7, record));
    start_acks().report(8, {true, 1, std::nullopt});  // nobody waits for 8
    start_acks().report(7, {false, std::nullopt, std::string("no terminal")});
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0]);
    EXPECT_FALSE(answers[0]->ok);
    EXPECT_EQ(answers[0]->err, "no terminal");
    start_acks().report(7, {true, 2, std::nullopt});  // already answered: ignored
    start_acks().end_unanswered(7);
    EXPECT_EQ(answers.size(), 1u);
    // A request taken back (its wait ended) is never answered.
    ASSERT_TRUE(start_acks().expect(9, record));
    // Withdraw tells whether the request was still pending: true the first time, false once it is
    // gone. Neither a late report nor an end then calls the callback.
    EXPECT_TRUE(start_acks().withdraw(9));
    EXPECT_FALSE(start_acks().withdraw(9));
    start_acks().report(9, {true, 3, std::nullopt});
    start_acks().end_unanswered(9);
    EXPECT_EQ(answers.size(), 1u);
    // A request ended without an answer hears none once, and a later answer is ignored.
    ASSERT_TRUE(start_acks().expect(10, record));
    start_acks().end_unanswered(10);
    start_acks().report(10, {true, 4, std::nullopt});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE(answers[1]);
    EXPECT_FALSE(start_acks().withdraw(10));
}

TEST(TaskSpawn, EnvironmentKeepsTheTasksOwnNamesExactly) {
    testing::ScopedEnv java("JAVA_HOME", "/opt/jdk");
    ProjectTask t;
    t.id = 3;
    t.project_path = "/p";
    t.cwd = "  ";
    t.command = "run";
    // The task's values replace the defaults for TERM and PATH, while COLORTERM, which it does not
    // set, is filled in. Names differ by case, so java_home stands beside the JAVA_HOME taken from
    // the surroundings.
    t.env = EnvMap{{"PATH", "/mine"}, {"java_home", "/lower"}, {"TERM", "dumb"}};
    auto params = task_spawn_params(t, 80, 24, 9);
    EXPECT_EQ(params.env.at("PATH"), "/mine");
    EXPECT_EQ(params.env.at("TERM"), "dumb");
    EXPECT_EQ(params.env.at("COLORTERM"), "truecolor");
    EXPECT_EQ(params.env.at("JAVA_HOME"), "/opt/jdk");
    EXPECT_EQ(params.env.at("java_home"), "/lower");
    // A folder of blanks counts as none, and the project path is used.
    EXPECT_EQ(params.cwd, "/p");
    EXPECT_EQ(params.session_id, "project-task:3:9");
    EXPECT_EQ(params.file, "bash");
    t.cwd = "/dev/o'neil";
    // A quote inside a single-quoted shell word is written by closing the word, adding an escaped
    // quote and opening it again: o'neil becomes o'\''neil.
    EXPECT_NE(task_spawn_params(t, 80, 24, 0).args.at(1).find("'▶ DIR : /dev/o'\\''neil'"), std::string::npos);
}

}  // namespace
}  // namespace tarnlex::project_task
