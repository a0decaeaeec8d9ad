// Values sealed here open with Python's `cryptography` and the reverse, so the format is
// plain AES-256-GCM and not an accident of this code.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "secrets/local_crypto.h"
#include "support/paths.h"

namespace secrets = tarnlex::secrets;
namespace core = tarnlex::core;

namespace {

const std::filesystem::path kScript = ::tarnlex::testing::fixtures_dir() / "secrets" / "enc_v1.py";

const std::string kProbe = "import cryptography.hazmat.primitives.ciphers.aead";

// The first python3 that can import `cryptography`, or none.
std::optional<std::string> python_with_cryptography() {
    for (const char* candidate : {"python3", "/usr/bin/python3"}) {
        auto cmd = core::hidden_command(candidate);
        cmd.args = {"-c", kProbe};
        auto out = core::run_hidden(cmd, std::chrono::seconds(60));
        if (out && out->success()) return std::string(candidate);
    }
    return std::nullopt;
}

std::string key_hex(const secrets::MasterKey& key) { return fmt::format("{:02x}", fmt::join(key, "")); }

// Runs the script over a batch (one interpreter start per direction keeps the test quick).
std::vector<std::string> run_script(const std::string& python, const std::string& mode, const secrets::MasterKey& key,
                                    const std::vector<std::string>& items) {
    auto cmd = core::hidden_command(python);
    cmd.arg(kScript.string()).arg(mode).arg(key_hex(key));
    cmd.stdin_data = core::dump_json(nlohmann::json(items));
    auto out = core::run_hidden(cmd, std::chrono::seconds(60));
    if (!out) ADD_FAILURE() << out.error().message;
    else if (!out->success()) ADD_FAILURE() << out->stderr_data;
    if (!out || !out->success()) return {};
    return tarnlex::core::parse_json_or_throw(out->stdout_data).get<std::vector<std::string>>();
}

}  // namespace

TEST(Interop, PythonCryptographyOpensOurValuesAndWeOpenTheirs) {
    auto python = python_with_cryptography();
    if (!python) GTEST_SKIP() << "no python3 with the `cryptography` module (Debian: python3-cryptography)";

    secrets::MasterKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 ^ (i * 13));
    std::vector<std::string> plains = {"", "sk-ant-api03-xyz", "口令 🔐 with spaces", std::string(100, 'z')};

    std::vector<std::string> ours;
    for (const auto& p : plains) ours.push_back(*secrets::encrypt_with_key(p, key));
    EXPECT_EQ(run_script(*python, "decrypt", key, ours), plains);

    auto theirs = run_script(*python, "encrypt", key, plains);
    ASSERT_EQ(theirs.size(), plains.size());
    for (std::size_t i = 0; i < plains.size(); ++i) {
        auto back = secrets::decrypt_with_key(theirs[i], key);
        ASSERT_TRUE(back) << back.error().display() << " for " << theirs[i];
        EXPECT_EQ(*back, plains[i]);
    }
}
