#pragma once
// A migrated sessions.db with the per-install key installed, for the channel, dispatch and
// sender tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/database.h"
#include "notification/channels.h"
#include "support/temp_dir.h"

namespace tarnlex::notification::testing {

class ChannelDb : public ::testing::Test {
protected:
    tarnlex::testing::TempDir dir;
    std::shared_ptr<database::Database> db;

    void SetUp() override;
    void exec(const std::string& sql);
    std::string scalar(const std::string& sql);
    void set(const std::string& key, const std::string& value);
    // A channel created through the store; fails the test when refused.
    NotificationConfig add(const std::string& provider, const std::string& url, const std::string& secret = "",
                           std::vector<std::string> events = {"answer_done"});
};

}  // namespace tarnlex::notification::testing
