#pragma once
// Direct SQL on a test database's main connection, for fixtures that set up or inspect rows, and
// a connection's lock held by another task.
#include <future>
#include <string>
#include <thread>

namespace tarnlex::database {
class Database;
class ConnectionHandle;
}

namespace tarnlex::testing {

// Runs sql; a failure fails the current test.
void exec_sql(database::Database& db, const std::string& sql);
// The first column of the first row as text: "<none>" without a row, "NULL" for NULL.
std::string scalar_text(database::Database& db, const std::string& sql);

// Holds the handle's lock on a thread of its own from construction to destruction (at most a
// minute), as another task of the application would.
class HeldConnLock {
public:
    explicit HeldConnLock(database::ConnectionHandle& handle);
    ~HeldConnLock();
    HeldConnLock(const HeldConnLock&) = delete;
    HeldConnLock& operator=(const HeldConnLock&) = delete;

private:
    std::promise<void> release_;
    std::thread holder_;
};

}  // namespace tarnlex::testing
