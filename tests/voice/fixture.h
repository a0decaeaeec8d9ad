#pragma once
// A migrated sessions.db with the per-install key installed (the voice API keys are sealed), and
// a chat stub on loopback that records every request.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/database.h"
#include "core/json_utils.h"
#include "database/settings.h"
#include "secrets/local_crypto.h"
#include "secrets/startup_sealing.h"
#include "support/temp_dir.h"
#include "support/migrated_database.h"

namespace tarnlex::voice::testing {

class VoiceDb : public ::testing::Test {
protected:
    tarnlex::testing::TempDir dir;
    std::shared_ptr<database::Database> db;

    void SetUp() override {
        ASSERT_TRUE(secrets::init_master_key(dir.path() / "keys"));
        auto opened = ::tarnlex::testing::open_migrated_database(dir.path() / "sessions.db");
        ASSERT_TRUE(opened) << opened.error().display();
        db = *opened;
        db->set_sealer(secrets::key_slot_sealer());
    }
    void set(const std::string& key, const std::string& value) { ASSERT_TRUE(database::set_setting(*db, db->main(), key, value)); }
};

// {"choices":[{"message":{"content":<text>}}]}
inline std::string chat_answer(const std::string& content) {
    nlohmann::json body = {{"choices", {{{"message", {{"content", content}}}}}}};
    return core::dump_json(body);
}

}  // namespace tarnlex::voice::testing
