#include <gtest/gtest.h>
#include <sys/stat.h>

#include "child.h"
#include "secrets/local_crypto.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace secrets = tarnlex::secrets;
using tarnlex::testing::Child;
using tarnlex::testing::read_file;
using tarnlex::testing::run_in_child;
using tarnlex::testing::StartGate;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

namespace {

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

std::string hex(const secrets::MasterKey& key) { return fmt::format("{:02x}", fmt::join(key, "")); }

std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(MasterKeyFile, NewKeyIs32BytesOwnerOnlyEvenUnderAWideUmask) {
    TempDir tmp;
    auto path = tmp / "a" / "b" / ".secret_key";
    mode_t old = ::umask(0);  // wider than the usual 022: every bit the code does not drop shows
    auto key = secrets::create_master_key(path);
    ::umask(old);
    ASSERT_TRUE(key) << key.error().display();
    EXPECT_EQ(fs::file_size(path), 32u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(tmp / "a"), 0700u);
    EXPECT_EQ(mode_of(tmp / "a" / "b"), 0700u);
    EXPECT_EQ(entries_in(tmp / "a" / "b"), 1u) << "the temporary file was left behind";
    EXPECT_EQ(hex(*secrets::read_master_key_file(path)), hex(*key));
}

TEST(MasterKeyFile, CreationNeverReplacesAnExistingFile) {
    TempDir tmp;
    auto path = tmp / ".secret_key";
    write_file(path, "short");
    auto again = secrets::create_master_key(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().detail(), "另一进程已创建主密钥，建议重试");
    EXPECT_EQ(read_file(path), "short");

    write_file(tmp / "plain-file", "x");
    auto blocked = secrets::create_master_key(tmp / "plain-file" / "sub" / ".secret_key");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().detail().starts_with("创建主密钥父目录失败: ")) << blocked.error().detail();
}

TEST(MasterKeyFile, WrongLengthKeysAreRefusedLoudlyAndLeftUntouched) {
    for (std::size_t n : {0u, 31u, 33u}) {
        TempDir tmp;
        auto path = tmp / ".secret_key";
        std::string content(n, 'k');
        write_file(path, content);
        auto expected = fmt::format("主密钥文件长度异常：期望 32 字节，实际 {}", n);

        auto read = secrets::load_or_create_master_key(path);
        ASSERT_FALSE(read) << n;
        EXPECT_EQ(read.error().detail(), expected);

        auto logs = tmp / "logs";
        auto report = run_in_child([&]() -> std::string {
            ::setenv("TARNLEX_LOG_DIR", logs.c_str(), 1);
            if (secrets::init_at_startup(tmp.path())) return "a key was installed";
            auto problem = secrets::key_problem();
            if (!problem || problem->find(expected) == std::string::npos) return "no notice for the front-end";
            auto startup = read_file(logs / "tarnlex-startup.log");
            if (startup.find("local_crypto 初始化失败（敏感设置将降级为明文）: " + expected) == std::string::npos)
                return "start-up log lacks the line: " + startup;
            auto key = secrets::master_key();
            if (key || key.error().detail() != "local_crypto 未初始化") return "master_key did not fail as uninitialised";
            return "";
        });
        EXPECT_EQ(report, "") << n;
        EXPECT_EQ(read_file(path), content) << "the bad key file was changed";
    }
}

TEST(MasterKeyFile, AWorldReadableKeyOfAnOlderVersionIsNarrowed) {
    TempDir tmp;
    auto path = tmp / ".secret_key";
    write_file(path, std::string(32, 'q'));
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(secrets::load_or_create_master_key(path));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(read_file(path), std::string(32, 'q'));
}

TEST(MasterKeyFile, KeyOfAnotherDirectoryIsNeverCreated) {
    TempDir tmp;
    auto got = secrets::decrypt_with_key_file("enc:v1:AAAA", tmp.path());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().detail().starts_with("无法打开主密钥文件: ")) << got.error().detail();
    EXPECT_FALSE(fs::exists(tmp / ".secret_key"));
}

// Many processes released at the same instant all end up with the one key on disk.
TEST(MasterKeyFile, ProcessesCreatingTheKeyAtOnceShareOneKey) {
    constexpr int kRounds = 15;
    constexpr int kProcesses = 4;
    for (int round = 0; round < kRounds; ++round) {
        TempDir tmp;
        StartGate gate;
        std::vector<std::unique_ptr<Child>> children;
        for (int i = 0; i < kProcesses; ++i) {
            children.push_back(std::make_unique<Child>([&]() -> std::string {
                gate.pass();
                if (auto done = secrets::init_master_key(tmp.path()); !done) return "init: " + done.error().display();
                auto key = secrets::master_key();
                return key ? hex(*key) : "no key";
            }));
        }
        gate.open();
        std::vector<std::string> reports;
        for (auto& c : children) reports.push_back(c->wait());
        auto on_disk = secrets::read_master_key_file(tmp / ".secret_key");
        ASSERT_TRUE(on_disk) << on_disk.error().display();
        for (const auto& r : reports) EXPECT_EQ(r, hex(*on_disk)) << "round " << round;
        EXPECT_EQ(mode_of(tmp / ".secret_key"), 0600u);
        EXPECT_EQ(entries_in(tmp.path()), 1u) << "a temporary key file was left behind";
    }
}

TEST(KeySlot, SealsAndOpensOnceInstalledAndTheFirstKeyWins) {
    TempDir first;
    TempDir second;
    auto report = run_in_child([&]() -> std::string {
        if (secrets::master_key()) return "a key before init";
        if (!secrets::init_master_key(first.path())) return "init failed";
        auto installed = hex(*secrets::master_key());
        if (!secrets::init_master_key(second.path())) return "second init failed";
        if (hex(*secrets::master_key()) != installed) return "the slot was replaced";

        auto sealed = secrets::encrypt_value("sk-live");
        if (!sealed || !secrets::is_encrypted(*sealed)) return "encrypt_value";
        if (secrets::decrypt_value(*sealed).value_or("") != "sk-live") return "decrypt_value";
        auto stored = secrets::encrypt_for_storage("sk-live");
        if (!stored || !secrets::is_encrypted(*stored)) return "encrypt_for_storage did not seal";
        if (secrets::encrypt_for_storage(*sealed).value_or("") != *sealed) return "a sealed value was sealed twice";
        if (secrets::encrypt_for_storage("").value_or("x") != "") return "the empty text was sealed";
        if (secrets::decrypt_or_empty(*stored) != "sk-live") return "decrypt_or_empty did not open";
        if (secrets::decrypt_or_empty("legacy-plain") != "legacy-plain") return "plain text was not passed through";
        auto foreign = secrets::encrypt_with_key("x", secrets::MasterKey{});
        if (secrets::decrypt_or_empty(*foreign) != "") return "a value under another key was not blanked";
        return "";
    });
    EXPECT_EQ(report, "");
}

TEST(KeySlot, WithoutAKeySecretsAreRefusedNotStoredInClear) {
    auto report = run_in_child([&]() -> std::string {
        auto stored = secrets::encrypt_for_storage("sk-live");
        if (stored) return "stored as: " + *stored;
        if (!stored.error().detail().starts_with("敏感信息无法加密，已拒绝以明文保存: ")) return stored.error().detail();
        if (secrets::encrypt_for_storage("").value_or("x") != "") return "the empty text was refused";
        if (secrets::decrypt_or_empty("enc:v1:AAAA") != "") return "a sealed value was not blanked";
        return "";
    });
    EXPECT_EQ(report, "");
}
