/*
 * Gives the remote host tests a migrated database in a temporary folder and a credential store
 * held in a map. TestDb throws when opening fails, since a constructor cannot return the error.
 * MemoryStore shares its map with the caller, and reading or removing an entry that is absent
 * succeeds.
 */
#pragma once
// A migrated database and an in-memory credential store for the remote host tests.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "database/database.h"
#include "platform/credential_store.h"
#include "support/temp_dir.h"
#include "support/migrated_database.h"

namespace tarnlex::remote::test {

struct TestDb {
    // Declared before db so that it is destroyed after it: the database pointer is released before
    // the folder goes.
    testing::TempDir dir;
    std::shared_ptr<database::Database> db;
    TestDb() {
        auto opened = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
        if (!opened) throw std::runtime_error(opened.error().display());
        db = *opened;
    }
};

class MemoryStore : public platform::CredentialStore {
public:
    explicit MemoryStore(std::shared_ptr<std::map<std::string, std::string>> data) : data_(std::move(data)) {}
    Fallible<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
        auto it = data_->find(key(service, account));
        // A missing secret is a successful empty answer, distinct from a failed read.
        if (it == data_->end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    Fallible<void> write(std::string_view service, std::string_view account, std::string_view secret) override {
        (*data_)[key(service, account)] = std::string(secret);
        return {};
    }
    Fallible<void> remove(std::string_view service, std::string_view account) override {
        data_->erase(key(service, account));
        return {};
    }

private:
    static std::string key(std::string_view s, std::string_view a) { return std::string(s) + "|" + std::string(a); }
    std::shared_ptr<std::map<std::string, std::string>> data_;
};

}  // namespace tarnlex::remote::test
