/*
 * Connects the per-install key and the shared vault to the database at start-up. prepare_at_start
 * has to run first, because sealing needs the key it loads; seal_at_start then installs the sealer
 * and runs two passes that rewrite plain values as sealed ones. A value that cannot be sealed is
 * counted and left as it was, while a database error ends its pass and is logged and noted in the
 * outcome instead of being returned as a failure. Both passes skip values that carry the prefix,
 * so running them again touches only what is still plain.
 */
#include "secrets/startup_sealing.h"

#include "core/log.h"
#include "database/settings.h"
#include "secrets/local_crypto.h"
#include "secrets/oauth_vault.h"


namespace tarnlex::secrets {
namespace {

using database::kLogTarget;

class KeySlotSealer final : public database::ValueSealer {
public:
    bool is_encrypted(std::string_view stored) const override { return secrets::is_encrypted(stored); }
    // The error is swapped only when there is no master key and a problem was recorded; otherwise
    // the original error goes back unchanged.
    Result<std::string> encrypt_value(std::string_view plain) const override {
        auto sealed = secrets::encrypt_value(plain);
        // "未初始化" tells the user nothing; the set-up's notice says which key file failed and why.
        if (!sealed && !master_key())
            if (auto problem = key_problem()) return std::unexpected(AppError::custom(*problem));
        return sealed;
    }
    Result<std::string> decrypt_value(std::string_view sealed) const override {
        return secrets::decrypt_value(sealed);
    }
};

// The prefix is compared byte for byte: LIKE ignores case in SQLite, and a plain key that happens
// to begin with "ENC:V1:" would never be sealed.
constexpr std::string_view kSelectPlainKeys =
    "SELECT id, api_key FROM api_profiles\n"
    "             WHERE api_key IS NOT NULL AND api_key != '' AND substr(api_key, 1, 7) != 'enc:v1:'";

}  // namespace

void prepare_at_start(const std::filesystem::path& instance_dir, const std::filesystem::path& app_data_dir,
                      std::optional<unsigned> instance_number) {
    init_at_startup(instance_dir);
    init(app_data_dir, instance_label(instance_number));
}

std::shared_ptr<const database::ValueSealer> key_slot_sealer() {
    // Built once, on first use, and shared by later callers; the object has no state of its own,
    // so sharing costs nothing.
    static const auto sealer = std::make_shared<const KeySlotSealer>();
    return sealer;
}

SealingOutcome seal_sensitive_settings(database::Database& db) {
    SealingOutcome outcome;
    // TRY returns from the function around it, so the pass is a lambda: an early return lands in
    // `done` below, and the counts gathered so far survive in `outcome`.
    auto pass = [&]() -> Result<void> {
        for (auto key : database::sensitive_setting_keys()) {
            auto stored = TRY(database::get_setting_raw(db.main(), key));
            if (!stored || stored->empty() || is_encrypted(*stored)) continue;
            auto sealed = encrypt_value(*stored);
            if (!sealed) {
                core::log::warn(kLogTarget, "加密 {} 失败（保持原值）: {}", key, sealed.error().display());
                ++outcome.kept_plain;
                continue;
            }
            TRY(database::upsert_setting(db.main(), key, *sealed));
            core::log::info(kLogTarget, "已加密 DB 中的敏感设置: {}", key);
            // Counted only after the write succeeded, so a failing upsert leaves this value out of
            // the total.
            ++outcome.sealed;
        }
        return {};
    };
    if (auto done = pass(); !done) {
        outcome.ended_early = done.error().display();
        core::log::warn(kLogTarget, "敏感设置加密迁移失败（不影响启动）: {}", *outcome.ended_early);
    }
    return outcome;
}

SealingOutcome seal_profile_api_keys(database::Database& db) {
    SealingOutcome outcome;
    auto pass = [&]() -> Result<void> {
        // Held from the read to the last update, so no other user of this connection can change a
        // key in between and have it overwritten with the sealed old value.
        auto guard = TRY(database::lock_conn(db.main()));
        // Rows are copied out first, and the inner block ends the SELECT before the first UPDATE,
        // so the table is not changed under a running query.
        std::vector<std::pair<std::string, std::string>> rows;
        {
            auto stmt = TRY(guard->prepare(kSelectPlainKeys));
            while (TRY(stmt.step())) rows.emplace_back(TRY(stmt.get_text(0)), TRY(stmt.get_text(1)));
        }
        for (const auto& [id, plain] : rows) {
            auto sealed = encrypt_value(plain);
            if (!sealed) {
                core::log::warn(kLogTarget, "加密档案 {} 的 api_key 失败（保持原值）: {}", id, sealed.error().display());
                ++outcome.kept_plain;
                continue;
            }
            TRY(guard->execute("UPDATE api_profiles SET api_key = ?1 WHERE id = ?2", *sealed, id));
            ++outcome.sealed;
        }
        if (outcome.sealed > 0) core::log::info(kLogTarget, "已加密 {} 条明文 api_key", outcome.sealed);
        return {};
    };
    if (auto done = pass(); !done) {
        outcome.ended_early = done.error().display();
        core::log::warn(kLogTarget, "api_key 加密迁移失败（不影响启动）: {}", *outcome.ended_early);
    }
    return outcome;
}

// The returned outcomes are dropped because both passes have already logged their failures.
void seal_at_start(database::Database& db) {
    db.set_sealer(key_slot_sealer());
    seal_sensitive_settings(db);
    seal_profile_api_keys(db);
}

}  // namespace tarnlex::secrets
