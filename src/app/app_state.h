#pragma once
// The managed application state handed to commands as `state`. It only holds shared handles;
// it owns no behaviour and stays cheap to include (the database type is only declared here).
#include <filesystem>
#include <memory>

namespace tarnlex::database {
class Database;
}

namespace tarnlex::app {

struct AppState {
    // sessions.db with its main and read connections; its path() is the file's path.
    std::shared_ptr<database::Database> db;
    // The running instance's data directory.
    std::filesystem::path data_dir;
};

}  // namespace tarnlex::app
