/*
 * Exercises SshConnectionPool, mostly against real sshd instances started by SshdFixture, covering
 * host key decisions, key formats, rejected credentials, cancelling, sharing and reuse of
 * connections, and queueing for sessions. A connect returns either an error text or a value saying
 * how the host key was judged, so a refused key counts as a successful call with a NotAccepted or
 * Mismatch result. What the server saw is checked by counting lines in its log, which grows for as
 * long as the fixture lives, so tests that connect repeatedly compare against running totals.
 * Tests skip themselves when the sshd they need is unavailable.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/child_process.h"
#include "ssh/file_io.h"
#include "ssh_test_support.h"
#include "support/eventually.h"

namespace tarnlex::ssh::test {
namespace {

using namespace std::chrono_literals;

// Reads the whole log anew on each call, so it can be polled while sshd is still writing. The
// result covers everything logged so far, not just what was added since the last call.
int count_in_log(const testing::SshdFixture& sshd, std::string_view needle) {
    auto log = testing::read_file(sshd.dir() / "sshd.log");
    int n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
}

// Sockets of this process connected to the port on loopback.
int sockets_to(std::uint16_t port) {
    int n = 0;
    // Each entry's name is a descriptor number. getpeername fails for files, pipes, listening
    // sockets and the directory handle used by this very loop, so only connected sockets can be
    // counted.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = std::stoi(entry.path().filename().string());
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port)
            ++n;
    }
    return n;
}

// However a connection ends on our side (a key not accepted or changed, a disconnect, the pool
// going away), the server hears a goodbye and the process keeps no socket to it.
TEST(Connect, EveryEndSaysGoodbyeAndClosesTheSocket) {
    testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    // Has the shape of a real fingerprint, the prefix and 43 base64 characters, so it is turned
    // down for its value and not for its form.
    const std::string wrong = "SHA256:" + std::string(43, 'A');
    enum class End { NotAccepted, Mismatch, Disconnect, PoolGone };
    // One sshd serves all four rounds, so the expected number of goodbyes in its log rises from 1
    // to 4.
    int goodbyes = 0;
    for (auto end : {End::NotAccepted, End::Mismatch, End::Disconnect, End::PoolGone}) {
        SCOPED_TRACE(static_cast<int>(end));
        {
            // The pool lives only in this inner block. Its destructor is the ending that PoolGone
            // tests, and in the other rounds it has run too before the sockets are counted.
            SshConnectionPool pool;
            auto r = request_for(sshd, "h");
            if (end == End::NotAccepted) r.accepted_fingerprint = wrong;
            if (end == End::Mismatch) r.expected_fingerprint = wrong;
            auto v = pool.connect_with_cancel(r);
            // Holds for the refused keys as well: NotAccepted and Mismatch are values of the
            // result, while errors are kept for connects that failed.
            ASSERT_TRUE(v) << v.error();
            switch (end) {
                case End::NotAccepted: EXPECT_TRUE(std::holds_alternative<NotAccepted>(*v)); break;
                case End::Mismatch: EXPECT_TRUE(std::holds_alternative<Mismatch>(*v)); break;
                case End::Disconnect:
                case End::PoolGone:
                    ASSERT_TRUE(pool.has_connection("h"));
                    // Shows that sockets_to does find a live connection, which gives the zero
                    // expected after the block its meaning.
                    EXPECT_EQ(sockets_to(sshd.port()), 1);
                    if (end == End::Disconnect) pool.disconnect("h");
                    break;
            }
        }
        // Checked at once, without polling: the socket must be closed by the time the disconnect
        // or the pool's destructor has returned. Only the server's log line is given time to
        // appear.
        EXPECT_EQ(sockets_to(sshd.port()), 0);
        ++goodbyes;
        EXPECT_TRUE(tarnlex::testing::eventually([&] { return count_in_log(sshd, "Received disconnect") == goodbyes; }))
            << count_in_log(sshd, "Received disconnect") << " vs " << goodbyes;
    }
}

TEST(Connect, FingerprintIsWhatSshKeygenPrints) {
    testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    SshConnectionPool pool;
    auto v = pool.connect_with_cancel(request_for(sshd, "h"));
    ASSERT_TRUE(v) << v.error();
    // Points into v, which the test keeps, so the fingerprint can still be read after the
    // disconnect below.
    auto* unpinned = std::get_if<Unpinned>(&*v);
    ASSERT_TRUE(unpinned);
    EXPECT_EQ(unpinned->fingerprint, sshd.host_fingerprint());
    // A SHA-256 hash has 32 bytes, which take 43 base64 characters without padding; with the 7
    // characters of "SHA256:" that makes 50.
    EXPECT_EQ(unpinned->fingerprint.size(), 50u);
    EXPECT_EQ(pool.get_connection("h")->fingerprint, unpinned->fingerprint);

    // Pinned and matching: Verified.
    pool.disconnect("h");
    // The connection was dropped first because a reused one also reports Verified, and the pinned
    // key would then not be compared in a new handshake.
    auto r = request_for(sshd, "h");
    r.expected_fingerprint = unpinned->fingerprint;
    auto again = pool.connect_with_cancel(r);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(std::holds_alternative<Verified>(*again));
}

// The host key decides before any secret is sent: with nothing pinned only the key the user
// accepted is authenticated; a pin wins over an acceptance.
TEST(Connect, FirstContactNeedsTheAcceptedKey) {
    testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    const std::string right = sshd.host_fingerprint(), wrong = "SHA256:" + std::string(43, 'A');
    enum class Want { NotAccepted, Unpinned, Verified, Mismatch };
    // One row of the table: the pinned fingerprint, the one the user accepted, and the outcome
    // they must lead to together.
    struct Case {
        std::optional<std::string> expected, accepted;
        Want want;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, Want::NotAccepted}, {std::nullopt, wrong, Want::NotAccepted},
        {std::nullopt, right, Want::Unpinned},           {right, std::nullopt, Want::Verified},
        {right, wrong, Want::Verified},                  {wrong, right, Want::Mismatch},
    };
    // Running total of logins in the shared log. Only the third, fourth and fifth rows log in, so
    // the expected counts are 0, 0, 1, 2, 3, 3.
    int authenticated = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.expected.value_or("-") << " / " << c.accepted.value_or("-"));
        // A fresh pool for each row keeps a connection made by an earlier row from being reused
        // under the same id.
        SshConnectionPool pool;
        auto r = request_for(sshd, "h");
        r.expected_fingerprint = c.expected;
        r.accepted_fingerprint = c.accepted;
        auto v = pool.connect_with_cancel(r);
        ASSERT_TRUE(v) << v.error();
        const bool pooled = c.want == Want::Unpinned || c.want == Want::Verified;
        EXPECT_EQ(pool.has_connection("h"), pooled);
        if (pooled) ++authenticated;
        // sshd writes its log line on its own time, after the client already holds the session.
        EXPECT_TRUE(tarnlex::testing::eventually([&] { return count_in_log(sshd, "Accepted publickey") == authenticated; }))
            << count_in_log(sshd, "Accepted publickey") << " vs " << authenticated;
        switch (c.want) {
            case Want::NotAccepted:
                ASSERT_TRUE(std::holds_alternative<NotAccepted>(*v));
                // The refusal carries the key the server really presented, not the wrong one from
                // the request, so a caller has the value it would need to accept.
                EXPECT_EQ(std::get<NotAccepted>(*v).fingerprint, right);
                break;
            case Want::Unpinned: EXPECT_EQ(std::get<Unpinned>(*v).fingerprint, right); break;
            case Want::Verified: EXPECT_TRUE(std::holds_alternative<Verified>(*v)); break;
            case Want::Mismatch: EXPECT_EQ(std::get<Mismatch>(*v).actual, right); break;
        }
    }
}

TEST(Connect, ChangedHostKeyPoolsNothing) {
    testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    // The old fingerprint has to be read before the key is regenerated. The server is stopped
    // around the change so that it starts up with the new key.
    auto old = sshd.host_fingerprint();
    sshd.stop();
    sshd.regenerate_host_key();
    sshd.start();
    SshConnectionPool pool;
    auto r = request_for(sshd, "h");
    r.expected_fingerprint = old;
    auto v = pool.connect_with_cancel(r);
    ASSERT_TRUE(v) << v.error();
    auto* mismatch = std::get_if<Mismatch>(&*v);
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->expected, old);
    EXPECT_EQ(mismatch->actual, sshd.host_fingerprint());
    EXPECT_FALSE(pool.has_connection("h"));
    // The refused attempt must not leave parameters behind either, or a later reconnect could
    // start from them.
    EXPECT_FALSE(pool.reconnect_params("h"));
    EXPECT_EQ(count_in_log(sshd, "Accepted publickey"), 0);  // never authenticated
}

// One key format to try. ssh-keygen creates the key, and puttygen optionally converts it to PPK
// afterwards.
struct KeyCase {
    // Serves as both the key's file name and the test's name, so it must be unique and limited to
    // letters, digits and underscores, as GoogleTest requires.
    std::string name;
    std::vector<std::string> keygen;        // ssh-keygen arguments after -f
    std::optional<std::string> passphrase;  // the key's passphrase
    std::vector<std::string> puttygen;      // convert to PPK with these arguments, when not empty
};

class KeyFormats : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyFormats, EachFormatAuthenticatesAndAMissingPassphraseSaysSo) {
    const auto& c = GetParam();
    testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    auto key = sshd.dir() / c.name;
    // A missing passphrase becomes an empty -N argument, which makes ssh-keygen write an
    // unencrypted key without prompting.
    std::vector<std::string> args{"-q", "-f", key.string(), "-N", c.passphrase.value_or("")};
    args.insert(args.end(), c.keygen.begin(), c.keygen.end());
    testing::SshdFixture::keygen(args);
    // The public key is taken from ssh-keygen's output. Converting the private key to PPK later
    // keeps the same key pair, so this authorization still applies.
    sshd.authorize(key.string() + ".pub");
    if (!c.puttygen.empty()) {
        if (!core::find_in_path("puttygen", getenv("PATH"))) GTEST_SKIP() << "puttygen (putty-tools) is not installed";
        auto pass_file = sshd.dir() / "pass";
        // puttygen reads passphrases from files here, which keeps it from prompting. The same file
        // serves as old and new passphrase, so the PPK ends up with the passphrase of the case,
        // and an empty file stands for none.
        testing::write_file(pass_file, c.passphrase.value_or(""));
        auto cmd = core::hidden_command("puttygen");
        cmd.args = {key.string(), "-O", "private", "-o", key.string() + ".ppk", "--old-passphrase", pass_file.string(),
                    "--new-passphrase", pass_file.string()};
        cmd.args.insert(cmd.args.end(), c.puttygen.begin(), c.puttygen.end());
        auto out = core::run_hidden(cmd, 60s);
        ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->stderr_data : out.error().message);
        // From here on key names the converted file, which the connects and the expected error
        // texts below both use.
        key += ".ppk";
    }
    SshConnectionPool pool;
    auto ok = pool.connect_with_cancel(request_for(sshd, "h", key, c.passphrase));
    ASSERT_TRUE(ok) << ok.error();
    // Running a command shows that the session can be used, which goes further than the login
    // having been accepted.
    auto r = exec_capture(pool, "h", "echo in");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text, "in\n");
    // Without this the connects below could be answered by the pooled connection and would not
    // load the key at all.
    pool.disconnect("h");

    if (c.passphrase) {
        // No passphrase and a wrong passphrase must give different messages, so that the user can
        // be asked for one or told that it was wrong.
        auto missing = pool.connect_with_cancel(request_for(sshd, "h", key, std::nullopt));
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), "加载私钥失败 (" + key.string() + "): 私钥已加密，需要提供口令（passphrase）");
        auto wrong = pool.connect_with_cancel(request_for(sshd, "h", key, std::string("wrong")));
        ASSERT_FALSE(wrong);
        EXPECT_TRUE(wrong.error().starts_with("加载私钥失败 (" + key.string() + "): 口令错误")) << wrong.error();
    }
}

// The cases cross container formats with key types, with and without a passphrase. The lambda
// names each test after its case, for example
// Ssh/KeyFormats.EachFormatAuthenticatesAndAMissingPassphraseSaysSo/ppk2_rsa.
INSTANTIATE_TEST_SUITE_P(
    Ssh, KeyFormats,
    ::testing::Values(KeyCase{"openssh_ed25519", {"-t", "ed25519"}, std::nullopt, {}},
                      KeyCase{"openssh_ed25519_enc", {"-t", "ed25519"}, "s3cret pass", {}},
                      KeyCase{"pem_rsa", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, std::nullopt, {}},
                      KeyCase{"pem_rsa_enc", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, "s3cret", {}},
                      KeyCase{"pkcs8_rsa", {"-t", "rsa", "-b", "2048", "-m", "PKCS8"}, std::nullopt, {}},
                      KeyCase{"pkcs8_ecdsa_enc", {"-t", "ecdsa", "-m", "PKCS8"}, "s3cret", {}},
                      KeyCase{"pem_ecdsa", {"-t", "ecdsa", "-m", "PEM"}, std::nullopt, {}},
                      KeyCase{"ppk2_rsa", {"-t", "rsa", "-b", "2048"}, "s3cret", {"--ppk-param", "version=2"}},
                      KeyCase{"ppk2_ed25519_plain", {"-t", "ed25519"}, std::nullopt, {"--ppk-param", "version=2"}},
                      KeyCase{"ppk3_ed25519", {"-t", "ed25519"}, "s3cret", {"--ppk-param", "version=3,kdf=argon2id,memory=8192,passes=2"}},
                      KeyCase{"ppk3_ecdsa_plain", {"-t", "ecdsa"}, std::nullopt, {"--ppk-param", "version=3"}}),
    [](const auto& info) { return info.param.name; });

TEST(Connect, RejectedCredentialsGiveTheirMessages) {
    testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    SshConnectionPool pool;
    // A valid key that is never passed to authorize, so it loads without trouble and the refusal
    // comes from the server.
    auto stranger = sshd.dir() / "stranger";
    testing::SshdFixture::keygen({"-q", "-t", "ed25519", "-N", "", "-f", stranger.string()});
    auto key = pool.connect_with_cancel(request_for(sshd, "h", stranger));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "SSH 公钥认证被服务器拒绝（用户名 " + sshd.user() + " 可能错误）");

    auto r = request_for(sshd, "h");
    r.auth = PasswordAuth{"definitely-wrong"};
    auto pw = pool.connect_with_cancel(r);
    ASSERT_FALSE(pw);
    EXPECT_EQ(pw.error(), "SSH 密码认证被服务器拒绝（用户名 " + sshd.user() + " 或密码错误）");

    r.auth = AgentAuth{};
    auto agent = pool.connect_with_cancel(r);
    ASSERT_FALSE(agent);
    EXPECT_TRUE(agent.error().starts_with("Agent 认证尚未实现（")) << agent.error();
    // None of the three refused attempts above may leave an entry under the id they share.
    EXPECT_FALSE(pool.has_connection("h"));

    // A key file that does not exist is reported with the same prefix as one that cannot be
    // decrypted. Only the prefix is compared, as the rest depends on the underlying error.
    auto missing = pool.connect_with_cancel(request_for(sshd, "h", sshd.dir() / "no-such-key"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("加载私钥失败 (")) << missing.error();
}

// Needs no sshd: it counts on nothing listening on port 1 of the loopback address, where the
// kernel refuses the connection at once. The refusal is reported under the handshake prefix.
TEST(Connect, RefusedPortFailsWithTheHandshakeText) {
    SshConnectionPool pool;
    ConnectRequest r;
    r.host_id = "h";
    r.hostname = "127.0.0.1";
    r.port = 1;
    r.username = "nobody";
    r.auth = PasswordAuth{"x"};
    auto v = pool.connect_with_cancel(r);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "SSH 握手失败: Connection refused");
}

TEST(Connect, CancelDuringABlackHoledHandshakeReturnsQuickly) {
    // A listener that never answers: the TCP connect succeeds, the key exchange never starts.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, so bind picks a free one. getsockname writes it back into a, from
    // where it goes into the request.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes TCP connections for the backlog by itself, so the client gets connected
    // although accept is never called.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

    SshConnectionPool pool;
    ConnectRequest r;
    r.host_id = "hole";
    r.hostname = "127.0.0.1";
    r.port = ntohs(a.sin_port);
    r.username = "u";
    r.auth = PasswordAuth{"x"};
    // The connect blocks, so it runs on its own thread and leaves this one free to cancel it. The
    // lambda refers to pool and r, which are declared earlier and therefore outlive the future;
    // its destructor waits for the thread.
    auto result = std::async(std::launch::async, [&] { return pool.connect_with_cancel(r); });
    EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);  // still in the handshake
    pool.request_cancel("hole");
    // Far inside the handshake's own limit: the cancel ended it, not the limit.
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    auto v = result.get();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), kConnectCancelled);

    // The mark stays until cleared: the next connect stops at once.
    auto again = pool.connect_with_cancel(r);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kConnectCancelled);
    ::close(fd);
}

TEST(Connect, TwoConcurrentConnectsMakeOneHandshake) {
    testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    SshConnectionPool pool;
    // Both requests use the same id on one pool from separate threads, so whichever comes second
    // finds a handshake under way or already finished.
    auto a = std::async(std::launch::async, [&] { return pool.connect_with_cancel(request_for(sshd, "h")); });
    auto b = std::async(std::launch::async, [&] { return pool.connect_with_cancel(request_for(sshd, "h")); });
    auto va = a.get(), vb = b.get();
    ASSERT_TRUE(va && vb);
    // One of them connected (Unpinned); the other reused it (Verified).
    EXPECT_NE(std::holds_alternative<Verified>(*va), std::holds_alternative<Verified>(*vb));
    // A second login would show up here even if the pool had thrown its connection away
    // afterwards.
    EXPECT_EQ(count_in_log(sshd, "Accepted publickey"), 1);
}

TEST(Connect, ADifferentTargetUnderTheSameIdIsNeverReused) {
    // Two servers, each with its own port, host key and log, so the log of the second shows
    // whether it was ever logged in to.
    testing::SshdFixture first, second;
    SKIP_WITHOUT_SSHD(first);
    SKIP_WITHOUT_SSHD(second);
    SshConnectionPool pool;
    auto id = make_test_host_id();
    EXPECT_NE(id, make_test_host_id());
    ASSERT_TRUE(pool.connect_with_cancel(request_for(first, id)));
    auto r = request_for(second, id);
    r.expected_fingerprint = first.host_fingerprint();  // reuse would wrongly call this verified
    auto v = pool.connect_with_cancel(r);
    ASSERT_TRUE(v) << v.error();
    // The pool has to contact the second server and compare its key with the pinned one of the
    // first. The mismatch proves that a new handshake took place.
    EXPECT_TRUE(std::holds_alternative<Mismatch>(*v));
    EXPECT_EQ(count_in_log(second, "Accepted publickey"), 0);
}

TEST(Connect, SessionLimitQueuesInsteadOfDroppingTheConnection) {
    // Makes sshd refuse a second session on the same connection, which is the refusal the pool has
    // to absorb.
    testing::SshdFixture sshd({{"MaxSessions 1"}});
    SKIP_WITHOUT_SSHD(sshd);
    SshConnectionPool pool;
    ASSERT_TRUE(pool.connect_with_cancel(request_for(sshd, "h")));
    auto held = pool.open_session_channel("h");
    ASSERT_TRUE(held) << held.error();
    // Kept to compare identity later: the same object must still be pooled after the refusal, so a
    // silent reconnect would be noticed.
    auto pooled = pool.get_connection("h");

    // The server refuses a second session; the connection stays, and the command runs once the
    // first channel is closed.
    auto second = std::async(std::launch::async, [&] { return exec_capture(pool, "h", "echo second"); });
    // Still waiting after a second means the command neither failed nor ran. The get() in the
    // message is evaluated only if the assertion fails.
    ASSERT_EQ(second.wait_for(1s), std::future_status::timeout) << second.get().error();
    EXPECT_TRUE(pool.has_connection("h"));
    held->close();
    auto r = second.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text, "second\n");
    EXPECT_EQ(pool.get_connection("h"), pooled);
    // The limit was learned from the refusal: one session was open when the second was turned
    // down, so the handle now records 1.
    EXPECT_EQ(pooled->handle->channel_limit(), 1u);

    // Four commands now compete for the single session. Each must wait its turn and return its own
    // output; results are collected by index, whatever order they ran in.
    std::vector<std::future<Fallible<ExecOutput>>> many;
    for (int i = 0; i < 4; ++i)
        many.push_back(std::async(std::launch::async, [&, i] { return exec_capture(pool, "h", "echo " + std::to_string(i)); }));
    for (int i = 0; i < 4; ++i) {
        auto out = many[i].get();
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->stdout_text, std::to_string(i) + "\n");
    }
}

}  // namespace
}  // namespace tarnlex::ssh::test
