#include "support/migrated_database.h"

#include <mutex>
#include <optional>

#include "support/temp_dir.h"

namespace tarnlex::testing {
namespace {

// The migrated file, made on first use; none when it could not be made (each open then migrates its
// own). Its handle is closed at once, which moves the write-ahead log into the file, so the file
// alone is the whole database.
std::optional<std::filesystem::path> migrated_file() {
    static std::mutex mu;
    static std::optional<TempDir> dir;
    static std::optional<std::filesystem::path> file;
    std::lock_guard lock(mu);
    if (!dir) {
        dir.emplace();
        const auto path = dir->path() / "sessions.db";
        if (database::Database::open(path)) file = path;
    }
    return file;
}

}  // namespace

Result<std::shared_ptr<database::Database>> open_migrated_database(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        if (auto from = migrated_file()) std::filesystem::copy_file(*from, path, ec);
    return database::Database::open(path);
}

}  // namespace tarnlex::testing
