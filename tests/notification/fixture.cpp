/*
 * Prepares what the channel tests run on: the master key first, then a migrated database in the
 * same directory. The helpers dereference db, so they work only after SetUp has succeeded. Tests
 * write settings and channels through the stores and use plain SQL for the rest.
 */
#include "notification/fixture.h"

#include "database/settings.h"
#include "secrets/local_crypto.h"
#include "support/db_probe.h"
#include "support/migrated_database.h"

namespace tarnlex::notification::testing {

void ChannelDb::SetUp() {
    ASSERT_TRUE(secrets::init_master_key(dir / "keys"));
    auto opened = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db = *opened;
}

void ChannelDb::exec(const std::string& sql) { tarnlex::testing::exec_sql(*db, sql); }

std::string ChannelDb::scalar(const std::string& sql) { return tarnlex::testing::scalar_text(*db, sql); }

void ChannelDb::set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(database::set_setting(*db, db->main(), key, value));
}

NotificationConfig ChannelDb::add(const std::string& provider, const std::string& url, const std::string& secret,
                                  std::vector<std::string> events) {
    CreateNotificationInput in;
    in.name = provider + " channel";
    in.provider = provider;
    in.webhook_url = url;
    in.secret = secret;
    in.events = std::move(events);
    auto created = create_notification(*db, in);
    // A function that returns a value cannot use ASSERT, so after a refusal the test is marked
    // failed and goes on with a default config.
    EXPECT_TRUE(created) << (created ? "" : created.error().display());
    return created ? *created : NotificationConfig{};
}

}  // namespace tarnlex::notification::testing
