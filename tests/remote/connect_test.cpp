/*
 * Runs the connect, edit, probe and test calls against a real SSH server on the local machine. A
 * connect compares the key the server shows with the fingerprint pinned in the host's row or,
 * without a pin, with the one the caller accepted, and reports "match", "unknown" or "mismatch";
 * in these tests only a match leaves a connection in the pool. Tests therefore check three places
 * after a call: the report, the database row and the pool. They drop the pooled connection before
 * connecting again, so that what the pool holds afterwards is the new call's doing.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json_utils.h"

#include "remote/connect.h"
#include "remote/hosts.h"
#include "remote_test_support.h"
#include "support/private_keyring.h"
#include "support/sshd_fixture.h"

namespace tarnlex::remote::test {
namespace {

// Holds all the state a connect needs: database, server, pool, secret store and provider registry,
// plus one saved host that logs in with the server's client key. Secrets go to a map in memory.
// stored_ must stay declared above secrets_, whose initializer uses it.
class Connect : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test sees an empty host_.
        if (!sshd_.skip_reason().empty()) GTEST_SKIP() << sshd_.skip_reason();
        CreateRemoteHostInput in{"h", "127.0.0.1", sshd_.port(), sshd_.user(), "key", sshd_.client_key().string(), {}, false};
        host_ = create_host(*t_.db, in).value();
    }
    // As a user who accepted the server's key when it was first shown.
    Result<ssh::RemoteEnvReport> connect(ConnectRemoteHostInput in) {
        in.host_id = host_;
        if (!in.accepted_fingerprint) in.accepted_fingerprint = sshd_.host_fingerprint();
        return connect_host(t_.db, secrets_, pool_, registry_, in);
    }
    // Reads the row anew on each call, so a check sees what is stored now. The first value()
    // unwraps the result, the second the optional row.
    RemoteHost row() { return get_host(*t_.db, host_).value().value(); }

    TestDb t_;
    testing::SshdFixture sshd_;
    ssh::SshConnectionPool pool_;
    std::shared_ptr<std::map<std::string, std::string>> stored_ = std::make_shared<std::map<std::string, std::string>>();
    ssh::HostSecrets secrets_{nullptr, std::make_unique<MemoryStore>(stored_)};
    providers::registry::ProviderRegistry registry_ = providers::registry::make_default_registry();
    std::string host_;
};

// Until the user accepted the key the server shows, a connect ends after the key exchange with
// the fingerprint alone: no secret sent, no probe, nothing stored. Each step's state carries on.
TEST_F(Connect, FirstContactAsksBeforeAuthenticating) {
    auto pw = create_host(*t_.db, CreateRemoteHostInput{"p", "127.0.0.1", sshd_.port(), "nobody", "password", {}, {}, false}).value();
    // An SHA-256 fingerprint is 32 bytes, 43 characters in unpadded base64, so the other key has
    // the right form and differs only in content.
    const std::string key = sshd_.host_fingerprint(), other = "SHA256:" + std::string(43, 'B');
    struct Case {
        std::string what;
        std::string host;
        std::optional<std::string> accepted;
        bool reset;
        std::string verification;
        bool connected;
    };
    // The order matters. The first three steps leave both hosts without a pin, the fourth stores
    // one, and the next two match only because of it, even with another key accepted. The reset
    // without acceptance asks again, and the last step pins the key anew.
    const Case cases[] = {
        {"nothing accepted", host_, std::nullopt, false, "unknown", false},
        {"another key accepted", host_, other, false, "unknown", false},
        {"a password host: the password never leaves", pw, std::nullopt, false, "unknown", false},
        {"the shown key accepted", host_, key, false, "match", true},
        {"pinned: no acceptance needed", host_, std::nullopt, false, "match", true},
        {"pinned: an acceptance does not override the pin", host_, other, false, "match", true},
        {"a reset asks again", host_, std::nullopt, true, "unknown", false},
        {"a reset with the key accepted", host_, key, true, "match", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a connection left by an earlier step could make has_connection true for a
        // step that made none.
        pool_.disconnect(c.host);
        ConnectRemoteHostInput in;
        in.host_id = c.host;
        // The password and the wish to remember it go in at every step, so finding nothing stored
        // for the password host after the loop shows that an unaccepted key stops both.
        in.password = "secret";
        in.remember = true;
        in.accepted_fingerprint = c.accepted;
        in.reset_host_key = c.reset;
        auto report = connect_host(t_.db, secrets_, pool_, registry_, in);
        ASSERT_TRUE(report) << report.error().display();
        EXPECT_EQ(report->fingerprint_verification, c.verification);
        EXPECT_EQ(report->fingerprint, key);
        EXPECT_EQ(pool_.has_connection(c.host), c.connected);
        // An unaccepted key ends the call before the probe, so the report carries the fingerprint
        // but no home directory and no tools.
        if (!c.connected) {
            EXPECT_TRUE(report->home_dir.empty());
            EXPECT_TRUE(report->tools.empty());
        }
    }
    // The password host was asked once and never accepted: no pin, no secret. The key host ends up
    // pinned by the last step.
    EXPECT_FALSE(get_host(*t_.db, pw).value()->known_host_fingerprint);
    EXPECT_FALSE(secrets_.recall(pw, ssh::SecretKind::Password).value());
    EXPECT_EQ(row().known_host_fingerprint, key);
}

TEST_F(Connect, PinsOnFirstUseThenMatchesAndReportsASwappedKey) {
    auto first = connect({});
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->fingerprint_verification, "match");
    EXPECT_EQ(first->fingerprint, sshd_.host_fingerprint());
    // A successful first connect writes the pin, the time, the home directory and the detected
    // tools to the row.
    auto r = row();
    EXPECT_EQ(r.known_host_fingerprint, sshd_.host_fingerprint());
    EXPECT_TRUE(r.last_connected_at.has_value());
    EXPECT_EQ(r.remote_home_dir, sshd_.home().string());
    EXPECT_TRUE(r.detected_tools.has_value());

    pool_.disconnect(host_);
    auto second = connect({});
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->fingerprint_verification, "match");
    EXPECT_EQ(second->fingerprint, sshd_.host_fingerprint());

    auto old_pin = sshd_.host_fingerprint();
    pool_.disconnect(host_);
    // The server has to be restarted to present the new key. The host's row is not edited, so it
    // must come back on the port stored there.
    sshd_.stop();
    sshd_.regenerate_host_key();
    sshd_.start();
    // The helper reads the fingerprint at call time, so this call accepts the new key and still
    // gets "mismatch": an acceptance does not replace an existing pin without a reset.
    auto swapped = connect({});
    ASSERT_TRUE(swapped) << swapped.error().display();
    EXPECT_EQ(swapped->fingerprint_verification, "mismatch");
    EXPECT_EQ(swapped->fingerprint, sshd_.host_fingerprint());
    EXPECT_TRUE(swapped->home_dir.empty());
    EXPECT_FALSE(pool_.has_connection(host_));
    EXPECT_EQ(row().known_host_fingerprint, old_pin);

    ConnectRemoteHostInput reset;
    reset.reset_host_key = true;
    reset.accepted_fingerprint = "SHA256:" + std::string(43, 'C');  // not the key shown now
    // A reset alone does not give up the old pin. It is replaced only once the accepted
    // fingerprint equals the key shown, so a reset that goes unanswered leaves the row as it was.
    EXPECT_EQ(connect(reset)->fingerprint_verification, "unknown");
    EXPECT_EQ(row().known_host_fingerprint, old_pin);
    reset.accepted_fingerprint = sshd_.host_fingerprint();
    auto repinned = connect(reset);
    ASSERT_TRUE(repinned) << repinned.error().display();
    EXPECT_EQ(repinned->fingerprint_verification, "match");
    EXPECT_EQ(row().known_host_fingerprint, sshd_.host_fingerprint());
}

// Against the real server: an edit of the key file keeps the pin (the next connect needs no
// question), while an edit of the port, even one put back, clears it and the key is asked about again.
TEST_F(Connect, AnEditedHostIsAskedAboutItsKeyOnlyWhenItsAddressChanged) {
    ASSERT_TRUE(connect({}));
    const auto pin = sshd_.host_fingerprint();
    const auto saved = row();
    // Everything but the port and the key path is taken from the saved row, so each edit changes
    // only what the test names.
    auto edit = [&](std::uint16_t port, std::string key_path) {
        return update_host(*t_.db, secrets_, pool_, host_,
                           UpdateRemoteHostInput{saved.alias, saved.hostname, port, saved.username, saved.auth_method, key_path});
    };
    // Goes around the connect helper, which would add an acceptance and hide whether the server's
    // key has to be asked about.
    auto unaccepted = [&] {
        ConnectRemoteHostInput in;
        in.host_id = host_;
        return connect_host(t_.db, secrets_, pool_, registry_, in);
    };

    // The same key through another spelling of its path: a new authentication, the same server.
    ASSERT_TRUE(edit(saved.port, (sshd_.client_key().parent_path() / "." / sshd_.client_key().filename()).string()));
    EXPECT_FALSE(pool_.has_connection(host_));
    EXPECT_EQ(row().known_host_fingerprint, pin);
    auto kept = unaccepted();
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_EQ(kept->fingerprint_verification, "match");
    EXPECT_TRUE(pool_.has_connection(host_));

    // The first edit clears the pin and the second cannot bring it back, though the address is
    // then the same as before. The next connect reports "unknown" for a key equal to the old pin.
    ASSERT_TRUE(edit(1, sshd_.client_key().string()));
    ASSERT_TRUE(edit(saved.port, sshd_.client_key().string()));
    EXPECT_FALSE(pool_.has_connection(host_));
    EXPECT_FALSE(row().known_host_fingerprint);
    auto asked = unaccepted();
    ASSERT_TRUE(asked) << asked.error().display();
    EXPECT_EQ(asked->fingerprint_verification, "unknown");
    EXPECT_EQ(asked->fingerprint, pin);
    EXPECT_FALSE(pool_.has_connection(host_));
    ASSERT_TRUE(connect({}));
    EXPECT_EQ(row().known_host_fingerprint, pin);
}

TEST_F(Connect, ARememberedPassphraseIsUsedWhenTheInputHasNone) {
    auto key = sshd_.dir() / "locked_ed25519";
    // The new key is encrypted with a passphrase, and its public half is added to the server, so a
    // login with it can fail only on the client's side for want of the passphrase.
    testing::SshdFixture::keygen({"-q", "-t", "ed25519", "-N", "sesame", "-f", key.string()});
    sshd_.authorize(key.string() + ".pub");
    {
        // The block ends the lock before the connect below, which needs the database itself.
        // Writing the row directly bypasses update_host and its effects on the pool and the pin.
        // Arguments follow the parameter numbers, host first, although ?2 comes first in the text.
        auto guard = database::lock_conn(t_.db->main()).value();
        ASSERT_TRUE(guard->execute("UPDATE remote_hosts SET private_key_path = ?2 WHERE id = ?1", host_, key.string()));
    }
    EXPECT_FALSE(connect({}));  // nothing remembered, no passphrase

    ConnectRemoteHostInput with;
    with.passphrase = "sesame";
    with.remember = true;
    ASSERT_TRUE(connect(with));
    pool_.disconnect(host_);
    // The input is empty apart from the accepted key, so the passphrase can only come from the
    // store.
    auto recalled = connect({});
    ASSERT_TRUE(recalled) << recalled.error().display();

    // remember false never deletes.
    pool_.disconnect(host_);
    with.remember = false;
    ASSERT_TRUE(connect(with));
    EXPECT_EQ(secrets_.recall(host_, ssh::SecretKind::Passphrase).value(), "sesame");
}

// The same through the application's own choice of store, with a real Secret Service running:
// the passphrase goes there, not into the sealed settings behind it.
TEST_F(Connect, ARememberedPassphraseLivesInTheSecretService) {
    testing::PrivateKeyring keyring;
    if (!keyring.skip().empty()) GTEST_SKIP() << keyring.skip();
    // Must be set before the stores are opened, so that they reach the private keyring's bus.
    // Being declared after keyring, it is undone first.
    testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str());
    auto key = sshd_.dir() / "locked_ed25519";
    testing::SshdFixture::keygen({"-q", "-t", "ed25519", "-N", "sesame", "-f", key.string()});
    sshd_.authorize(key.string() + ".pub");
    {
        auto guard = database::lock_conn(t_.db->main()).value();
        ASSERT_TRUE(guard->execute("UPDATE remote_hosts SET private_key_path = ?2 WHERE id = ?1", host_, key.string()));
    }
    auto secrets = ssh::HostSecrets::open(t_.db);
    ConnectRemoteHostInput with;
    with.host_id = host_;
    with.passphrase = "sesame";
    with.remember = true;
    with.accepted_fingerprint = sshd_.host_fingerprint();
    ASSERT_EQ(connect_host(t_.db, secrets, pool_, registry_, with)->fingerprint_verification, "match");
    pool_.disconnect(host_);

    // No passphrase and no acceptance: the first comes from the keyring, the second is not needed
    // since the connect above pinned the key.
    ConnectRemoteHostInput bare;
    bare.host_id = host_;
    auto again = ssh::HostSecrets::open(t_.db);  // a fresh start finds it in the keyring
    auto recalled = connect_host(t_.db, again, pool_, registry_, bare);
    ASSERT_TRUE(recalled) << recalled.error().display();
    // Two narrow views tell where the secret lives. This one has the keyring in front of a map
    // nothing was stored in during this test, so a hit must come from the keyring. The next has no
    // keyring and reads the sealed settings alone, which must hold nothing.
    ssh::HostSecrets keyring_only(platform::open_secret_service(), std::make_unique<MemoryStore>(stored_));
    EXPECT_EQ(keyring_only.recall(host_, ssh::SecretKind::Passphrase).value(), "sesame");
    ssh::HostSecrets settings_only(nullptr, std::make_unique<ssh::SealedSettingsStore>(t_.db));
    EXPECT_EQ(settings_only.recall(host_, ssh::SecretKind::Passphrase).value(), std::nullopt);

    // Forgetting through one object is seen by the other, because both reach the same keyring.
    ASSERT_TRUE(again.forget(host_));
    EXPECT_EQ(keyring_only.recall(host_, ssh::SecretKind::Passphrase).value(), std::nullopt);
}

TEST_F(Connect, CancelAndRowErrors) {
    pool_.request_cancel(host_);  // left over from before: cleared by the connect
    ASSERT_TRUE(connect({}));
    pool_.disconnect(host_);

    // A connect clears a request made before it starts, so a single early one would be lost. The
    // thread repeats the request until the call has returned, so that one also lands while the
    // connect is under way.
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        while (!stop) {
            pool_.request_cancel(host_);
            std::this_thread::yield();
        }
    });
    auto cancelled = connect({});
    // Stop and join come before any ASSERT: one that returned early would destroy a joinable
    // std::thread, which ends the whole program.
    stop = true;
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().display(), "__CONNECT_CANCELLED__");
    EXPECT_FALSE(pool_.has_connection(host_));

    ConnectRemoteHostInput missing;
    // Two failures that come from the row: an unknown id, and a password host with neither a
    // password in the input nor one remembered.
    missing.host_id = "nope";
    EXPECT_EQ(connect_host(t_.db, secrets_, pool_, registry_, missing).error().display(), "Remote host nope 不存在");
    auto pw = create_host(*t_.db, CreateRemoteHostInput{"p", "127.0.0.1", sshd_.port(), "u", "password", {}, {}, false}).value();
    missing.host_id = pw;
    EXPECT_EQ(connect_host(t_.db, secrets_, pool_, registry_, missing).error().display(),
              "password 认证缺少 password 参数（且 OS Keychain 中没有记住的密码）");
}

// A probe on a connected host replaces what the host's row holds of its tools (the page lists
// that at once on its next start); a probe that cannot run leaves the row as it was.
TEST_F(Connect, AProbeAgainReplacesTheSavedTools) {
    ASSERT_TRUE(connect({}));
    const auto bin = sshd_.home() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(sshd_.home() / ".profile") << "PATH=\"" << bin.string() << ":$PATH\"\n";
    const auto claude = bin / "claude";
    // Reads the tool's entry from the database row, not from the probe's answer. A missing entry
    // comes back as null, which the is_object check below tells apart from an entry marked as not
    // installed.
    auto saved_claude = [&] {
        auto tools = core::parse_json(row().detected_tools.value_or("[]"));
        for (const auto& t : tools)
            if (t.at("tool") == "claude") return t;
        return nlohmann::json();
    };
    struct Case {
        std::string what;
        bool installed;
        bool connected;
        bool saved_installed;
    };
    // Each step starts from what the one before saved. In the last, the tool is back on the host
    // but the row still says not installed, since no probe ran. It has to stay last because
    // nothing reconnects after it.
    const Case cases[] = {
        {"the tool put on the host", true, true, true},
        {"the tool taken away", false, true, false},
        {"put back while not connected: nothing probed, nothing replaced", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing a file that is not there is no error, so the first step needs no special case.
        std::filesystem::remove(claude);
        if (c.installed) {
            // The temporary stream closes at the end of the statement, so the script is complete
            // before it is made executable and run.
            std::ofstream(claude) << "#!/bin/sh\necho '2.1.0 (Claude Code)'\n";
            std::filesystem::permissions(claude, std::filesystem::perms::owner_all);
        }
        if (!c.connected) pool_.disconnect(host_);
        auto probed = detect_env(*t_.db, pool_, registry_, host_);
        EXPECT_EQ(probed.has_value(), c.connected);
        auto saved = saved_claude();
        ASSERT_TRUE(saved.is_object());
        EXPECT_EQ(saved.at("installed"), c.saved_installed);
        // Version and path follow the saved state together: "2.1.0 (Claude Code)" is stored as
        // "2.1.0", and both fields are cleared when the tool is gone.
        EXPECT_EQ(row().remote_claude_version, c.saved_installed ? std::optional<std::string>("2.1.0") : std::nullopt);
        EXPECT_EQ(row().remote_claude_path, c.saved_installed ? std::optional(claude.string()) : std::nullopt);
    }
}

TEST_F(Connect, TestingUsesAPoolOfItsOwn) {
    TestRemoteHostInput in{"127.0.0.1", sshd_.port(), sshd_.user(), "key", sshd_.client_key().string(), {}, std::string(""), {}};
    // First the key alone, then, once it is accepted, the probe.
    auto shown = test_connection(registry_, in);
    ASSERT_TRUE(shown) << shown.error().display();
    EXPECT_EQ(shown->fingerprint_verification, "unknown");
    EXPECT_EQ(shown->fingerprint, sshd_.host_fingerprint());
    EXPECT_TRUE(shown->home_dir.empty());
    in.accepted_fingerprint = shown->fingerprint;
    auto report = test_connection(registry_, in);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->fingerprint_verification, "match");
    EXPECT_EQ(report->home_dir, sshd_.home().string());
    EXPECT_FALSE(pool_.has_connection(host_));
    // From here on each input is refused for one reason: an empty password counts as missing, an
    // unknown method is named in the message, and a key path of blanks alone counts as no path.
    in.auth_method = "password";
    in.password = "";
    EXPECT_EQ(test_connection(registry_, in).error().display(), "password 认证缺少 password");
    in.auth_method = "pw";
    EXPECT_EQ(test_connection(registry_, in).error().display(), "无效的 auth_method: pw");
    in.auth_method = "key";
    in.private_key_path = "  ";
    EXPECT_EQ(test_connection(registry_, in).error().display(), "key 认证缺少 private_key_path");
}

}  // namespace
}  // namespace tarnlex::remote::test
