// The JSON inside vault.json, read strictly and written in its fixed field order.
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "core/local_time.h"
#include "core/record_json.h"
#include "secrets/oauth_vault.h"

namespace tarnlex::secrets {
namespace {

using nlohmann::json;

AppError bad(std::string why) { return AppError::json(std::move(why)); }

// Only a missing field gives the fallback. A field that is present with another type is an error,
// and that includes null, which email alone accepts.
Result<std::string> text_field(const json& obj, const char* name, std::string_view where, std::string fallback) {
    auto it = obj.find(name);
    if (it == obj.end()) return fallback;
    if (!it->is_string()) return std::unexpected(bad(fmt::format("{} 的 \"{}\" 不是字符串", where, name)));
    return it->get<std::string>();
}

// Error texts name the account and the field but do not quote the value, since credentials hold
// tokens.
Result<VaultEntry> parse_entry(const std::string& key, const json& obj) {
    auto where = fmt::format("账号 {}", key);
    if (!obj.is_object()) return std::unexpected(bad(fmt::format("{} 不是对象", where)));
    auto cred = obj.find("credentials");
    if (cred == obj.end()) return std::unexpected(bad(fmt::format("{} 缺少 \"credentials\"", where)));
    if (!cred->is_string()) return std::unexpected(bad(fmt::format("{} 的 \"credentials\" 不是字符串", where)));
    VaultEntry entry;
    entry.credentials = cred->get<std::string>();
    // A missing email and a null one both leave the optional empty.
    if (auto email = obj.find("email"); email != obj.end() && !email->is_null()) {
        if (!email->is_string()) return std::unexpected(bad(fmt::format("{} 的 \"email\" 不是字符串或 null", where)));
        entry.email = email->get<std::string>();
    }
    entry.updated_at = TRY(text_field(obj, "updated_at", where, ""));
    entry.updated_by = TRY(text_field(obj, "updated_by", where, ""));
    return entry;
}

}  // namespace

// The parameter is unnamed and serves only to pick the overload for VaultEntry. A new field must
// be listed here and also read in parse_entry, or it is lost when the vault is next read and
// rewritten.
constexpr auto fields_of(const VaultEntry*) {
    using E = VaultEntry;
    return std::tuple{core::field("credentials", &E::credentials), core::field("email", &E::email),
                      core::field("updated_at", &E::updated_at), core::field("updated_by", &E::updated_by)};
}

Result<VaultFile> parse_vault_file(std::string_view json_text) {
    // nlohmann keeps the last of two equal keys; a vault with such a key is ambiguous.
    std::optional<core::RepeatedKey> repeated;
    json doc;
    try {
        doc = core::parse_json_or_throw(json_text, repeated);
    } catch (const json::exception& e) {
        // This text holds tokens: only the kind and the place may reach a log.
        return std::unexpected(bad(core::parse_error_without_text(e)));
    }
    // Tested before anything is read from `doc`, where the dropped value can no longer be seen.
    if (repeated) return std::unexpected(bad(fmt::format("键 \"{}\" 出现了两次", repeated->key)));
    if (!doc.is_object()) return std::unexpected(bad("顶层不是对象"));

    VaultFile vault;
    // A missing "v" keeps the default 1. The comparison is done in 64 bits so the cast cannot
    // truncate: 4294967295 passes, while 4294967296, -1 and 1.0 are refused.
    if (auto v = doc.find("v"); v != doc.end()) {
        if (!v->is_number_unsigned() || v->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(bad("\"v\" 不是 32 位无符号整数"));
        vault.v = static_cast<std::uint32_t>(v->get<std::uint64_t>());
    }
    // A missing "accounts" is valid, so `{}` reads as version 1 with no accounts.
    if (auto accounts = doc.find("accounts"); accounts != doc.end()) {
        if (!accounts->is_object()) return std::unexpected(bad("\"accounts\" 不是对象"));
        // One bad entry rejects the whole vault. Skipping it would let the next write drop that
        // account without a word.
        for (const auto& [key, value] : accounts->items()) vault.accounts.emplace(key, TRY(parse_entry(key, value)));
    }
    return vault;
}

Result<std::string> serialize_vault_file(const VaultFile& vault) {
    // Starts as an explicit object so that an empty vault is written as `{}` and not null.
    // ordered_json keeps insertion order, so the map's byte order carries over to the file.
    nlohmann::ordered_json accounts = nlohmann::ordered_json::object();
    for (const auto& [key, entry] : vault.accounts) accounts[key] = core::record_json(entry);
    const nlohmann::ordered_json doc = {{"v", vault.v}, {"accounts", std::move(accounts)}};
    // Dumping throws on text that is not UTF-8; the catch turns that into an error value for the
    // caller.
    try {
        return core::dump_json(doc, 2);
    } catch (const nlohmann::ordered_json::exception& e) {
        return std::unexpected(AppError::custom(fmt::format("序列化共享库失败: {}", e.what())));
    }
}

std::string rfc3339_now() {
    return core::local_rfc3339_now();
}

std::string instance_label(std::optional<unsigned> instance_number) {
    // Tests for presence, not for zero: instance 0 gives "prod/instance-0".
    if (!instance_number) return "prod";
    return fmt::format("prod/instance-{}", *instance_number);
}

}  // namespace tarnlex::secrets
