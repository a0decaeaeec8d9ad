/*
 * Tests where a host's secrets are kept: HostSecrets tries a credential store first and falls back
 * to encrypted values in the settings database when that store refuses or is absent. The fixture
 * sets up a master key and a migrated database in a temporary directory, and an in-memory store
 * plays the first choice. The last tests run the real Secret Service client, once against a
 * private keyring and once with no session bus.
 */
#include <gtest/gtest.h>

#include <map>

#include "database/database.h"
#include "database/settings.h"
#include "secrets/local_crypto.h"
#include "ssh/credentials.h"
#include "support/private_keyring.h"
#include "support/temp_dir.h"
#include "support/migrated_database.h"

namespace tarnlex::ssh {
namespace {

// An in-memory stand-in for the Secret Service that can be told to refuse writes.
class FakeStore : public platform::CredentialStore {
public:
    // Keyed by service and account joined with a slash, for example "tarnlex-ssh/h1:password".
    std::map<std::string, std::string> entries;
    // Affects write only, so entries stored before the switch can still be read and removed.
    bool refuse_writes = false;
    Fallible<std::optional<std::string>> read(std::string_view s, std::string_view a) override {
        auto it = entries.find(std::string(s) + "/" + std::string(a));
        // A missing entry is a successful read of an empty optional, not an error. Callers
        // therefore test two levels: whether the read worked and whether there was a value.
        if (it == entries.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    Fallible<void> write(std::string_view s, std::string_view a, std::string_view v) override {
        if (refuse_writes) return std::unexpected(std::string("Cannot create an item in a locked collection"));
        entries[std::string(s) + "/" + std::string(a)] = v;
        return {};
    }
    Fallible<void> remove(std::string_view s, std::string_view a) override {
        entries.erase(std::string(s) + "/" + std::string(a));
        return {};
    }
};

class Credentials : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(secrets::init_master_key(tmp_.path()));
        auto opened = ::tarnlex::testing::open_migrated_database(tmp_ / "sessions.db");
        ASSERT_TRUE(opened) << opened.error().display();
        db_ = *opened;
    }
    // Declared before db_ so that it is destroyed after it: the fixture lets go of the database
    // before the directory is removed.
    testing::TempDir tmp_;
    std::shared_ptr<database::Database> db_;
};

TEST_F(Credentials, SecretServiceFirstSealedSettingsWhenItRefuses) {
    auto fake = std::make_unique<FakeStore>();
    // Keeps access to the store after its ownership moves into secrets. The pointer is valid only
    // as long as secrets lives.
    auto* service = fake.get();
    HostSecrets secrets(std::move(fake), std::make_unique<SealedSettingsStore>(db_));

    ASSERT_TRUE(secrets.remember("h1", SecretKind::Password, "pw-1"));
    EXPECT_EQ(service->entries.at("tarnlex-ssh/h1:password"), "pw-1");
    auto raw = database::get_setting_raw(db_->main(), "ssh.credential.tarnlex-ssh.h1:password");
    ASSERT_TRUE(raw);
    EXPECT_FALSE(*raw);  // one copy only

    // Switched on after the password was stored, so the two secrets now sit in different places,
    // and recall and forget below have to cover both.
    service->refuse_writes = true;
    ASSERT_TRUE(secrets.remember("h1", SecretKind::Passphrase, "my passphrase"));
    raw = database::get_setting_raw(db_->main(), "ssh.credential.tarnlex-ssh.h1:passphrase");
    ASSERT_TRUE(raw && *raw);
    EXPECT_TRUE((*raw)->starts_with("enc:v1:"));
    // The prefix alone would not prove encryption, so the stored text is also searched for the
    // plain passphrase.
    EXPECT_EQ((*raw)->find("my passphrase"), std::string::npos);

    EXPECT_EQ(*secrets.recall("h1", SecretKind::Password), "pw-1");
    EXPECT_EQ(*secrets.recall("h1", SecretKind::Passphrase), "my passphrase");
    // An unknown host gives an empty value, not an error.
    EXPECT_FALSE(*secrets.recall("h2", SecretKind::Password));

    // One call clears both kinds of secret, the password from the store and the passphrase from
    // the settings.
    ASSERT_TRUE(secrets.forget("h1"));
    EXPECT_FALSE(*secrets.recall("h1", SecretKind::Password));
    EXPECT_FALSE(*secrets.recall("h1", SecretKind::Passphrase));
}

TEST_F(Credentials, WithoutASecretServiceTheSettingsHoldThemSealed) {
    // A null first store is allowed and means that every secret goes straight to the settings.
    HostSecrets secrets(nullptr, std::make_unique<SealedSettingsStore>(db_));
    ASSERT_TRUE(secrets.remember("h", SecretKind::Password, "pw"));
    EXPECT_EQ(*secrets.recall("h", SecretKind::Password), "pw");
    auto raw = database::get_setting_raw(db_->main(), "ssh.credential.tarnlex-ssh.h:password");
    ASSERT_TRUE(raw && *raw);
    EXPECT_TRUE((*raw)->starts_with("enc:v1:"));
}

}  // namespace
}  // namespace tarnlex::ssh

namespace tarnlex::ssh {
namespace {

TEST(SecretService, StoresReadsAndRemovesThroughLibsecret) {
    testing::PrivateKeyring keyring;
    if (!keyring.skip().empty()) GTEST_SKIP() << keyring.skip();
    // Points the client at the private bus, so the test does not touch the keyring of the user
    // running it.
    testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str());
    auto store = platform::open_secret_service();
    ASSERT_TRUE(store) << "no Secret Service on the private bus";
    ASSERT_TRUE(store->write("tarnlex-test", "h:password", "s3cret"));
    auto back = store->read("tarnlex-test", "h:password");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, "s3cret");
    ASSERT_TRUE(store->remove("tarnlex-test", "h:password"));
    EXPECT_FALSE(*store->read("tarnlex-test", "h:password"));
    // Removing something that was never stored counts as success, which is how FakeStore behaves
    // too.
    EXPECT_TRUE(store->remove("tarnlex-test", "never-there"));
}

TEST(SecretService, AbsentWithoutASessionBus) {
    testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    // With no bus to reach, opening gives an empty result, the case that HostSecrets handles by
    // using the settings alone.
    EXPECT_FALSE(platform::open_secret_service());
}

}  // namespace
}  // namespace tarnlex::ssh
