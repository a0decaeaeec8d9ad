/*
 * Decides whether a request may pass, by a paired device's token or else the static token in the
 * context. One path decides fully, with database access, log lines and audit rows; the other works
 * from memory and gives none whenever the full path has to take over. Both look at the address's
 * lock-out before the token and clear its failures on success, so they share one failure record.
 */
#include "phone/auth.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "database/database.h"
#include "ipc/events.h"
#include "phone/audit.h"
#include "phone/limits.h"
#include "phone/router.h"
#include "secrets/digest.h"

namespace tarnlex::phone {
namespace {

constexpr std::string_view kAuthLogTarget = "tarnlex_lib::remote::auth";

bool visible_ascii(std::string_view text) {
    // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and a
    // tab-or-control test would judge them instead.
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c >= 0x7f) return false;
    return true;
}

// The active device with this token's hash, its last_seen_at stamped; none on any failure.
std::optional<std::string> active_device(RemoteContext& ctx, const std::string& token) {
    auto* db = ctx.services.db.get();
    if (!db) return std::nullopt;
    auto id = ctx.active_tokens.device_of(*db, token_hash(token));
    // `stamp_due` records the second as it answers, so further requests in that second skip the
    // UPDATE. The write's result is dropped: a failed stamp does not refuse the device.
    if (!id || !ctx.active_tokens.stamp_due(*id)) return id;
    if (auto conn = database::lock_conn(db->main()))
        (void)(*conn)->execute("UPDATE paired_devices SET last_seen_at = datetime('now', 'localtime') WHERE device_id = ?1", *id);
    return id;
}

// The failure that triggers the lock is still answered 401; 429 starts with the address's next
// request while the lock lasts.
http::ServerReply on_auth_failure(RemoteContext& ctx, const std::string& ip) {
    auto outcome = ctx.failures.record_failure(ip);
    if (auto* counted = std::get_if<FailCounted>(&outcome)) {
        core::log::info(kAuthLogTarget, "[remote-auth] {} 鉴权失败 ({}/10)", ip, counted->count);
        write_audit(ctx.services.db.get(),
                    {ip, "auth_failure", std::nullopt, "unauthorized", fmt::format("累计失败 {}/10", counted->count), std::nullopt});
    } else if (std::holds_alternative<FailJustLocked>(outcome)) {
        core::log::warn(kAuthLogTarget, "[remote-auth] {} 触发熔断，锁定 5 分钟", ip);
        ipc::emit("remote:auth-lockout", {{"ip", ip}, {"lockout_seconds", limits::kLockout.count()}});
        write_audit(ctx.services.db.get(), {ip, "auth_lockout", std::nullopt, "locked", "失败 10 次，锁定 5 分钟", std::nullopt});
    }
    return empty_reply(401);
}

}  // namespace

std::string token_hash(std::string_view token) { return secrets::sha256_hex(token); }

std::optional<std::string> header_bearer(const http::ServerRequest& request) {
    const std::string* value = request.header("authorization");
    // The prefix is case-sensitive: "bearer x" gives none, and `presented_token` goes on to the
    // query.
    if (!value || !visible_ascii(*value) || !value->starts_with("Bearer ")) return std::nullopt;
    return core::trim(value->substr(std::string_view("Bearer ").size()));
}

std::optional<std::string> presented_token(const http::ServerRequest& request) {
    if (auto token = header_bearer(request)) return token;
    for (auto& item : query_items(request.target))
        if (item.starts_with("token=")) return item.substr(std::string_view("token=").size());
    return std::nullopt;
}

AuthOutcome require_bearer(const http::ServerRequest& request, const std::string& ip, RemoteContext& ctx) {
    // Comes first, so a locked address gets 429 even with a valid token, and the attempt is not
    // counted as another failure.
    if (auto left = ctx.failures.lockout_remaining(ip)) {
        core::log::warn(kAuthLogTarget, "[remote-auth] {} 仍处于锁定中，剩余 {}s", ip, *left);
        return std::unexpected(empty_reply(429));
    }
    auto token = presented_token(request);
    // A request without a token counts as a failure just like a wrong one.
    if (!token) return std::unexpected(on_auth_failure(ctx, ip));
    if (auto device = active_device(ctx, *token)) {
        ctx.failures.clear(ip);
        return std::optional<std::string>(std::move(*device));
    }
    if (ctx.token && secrets::constant_time_equal(*ctx.token, *token)) {
        ctx.failures.clear(ip);
        // Success with an empty id: the static token belongs to no device.
        return std::optional<std::string>();
    }
    return std::unexpected(on_auth_failure(ctx, ip));
}

std::optional<AuthOutcome> bearer_in_memory(const http::ServerRequest& request, const std::string& ip, RemoteContext& ctx) {
    if (ctx.failures.lockout_remaining(ip)) return std::nullopt;
    auto token = presented_token(request);
    if (!token) return std::nullopt;
    auto device = ctx.active_tokens.known_device(token_hash(*token));
    if (!device) return std::nullopt;
    if (*device) {
        // Only asks. Calling `stamp_due` here would record the second, and `require_bearer` would
        // then skip the UPDATE it was left to do.
        if (ctx.active_tokens.stamp_would_be_due(**device)) return std::nullopt;
        ctx.failures.clear(ip);
        return AuthOutcome(std::move(*device));
    }
    if (ctx.token && secrets::constant_time_equal(*ctx.token, *token)) {
        ctx.failures.clear(ip);
        return AuthOutcome(std::optional<std::string>());
    }
    // An unknown token is not refused here, since `require_bearer` has to count, log and audit the
    // failure.
    return std::nullopt;
}

Authenticator bearer_authenticator() { return {require_bearer, bearer_in_memory}; }

}  // namespace tarnlex::phone
