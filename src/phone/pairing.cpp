/*
 * Pairs a phone with this application by a PIN or by the ticket in a QR code. start_pair_session()
 * stores a short-lived challenge holding both secrets in the coordinator; confirm() later takes a
 * matching one out and issue_device() turns it into a stored device and a token. The coordinator's
 * mutex guards the pending challenges, which the two sides reach from different requests. Failed
 * attempts count twice over: against the sender's address, and for PINs against the challenges
 * themselves.
 */
#include "phone/pairing.h"

#include <fmt/format.h>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "core/uuid.h"
#include "database/database.h"
#include "ipc/events.h"
#include "phone/active_tokens.h"
#include "phone/audit.h"
#include "phone/auth.h"
#include "phone/limits.h"
#include "secrets/aes_gcm.h"
#include "secrets/digest.h"

namespace tarnlex::phone {
namespace {

constexpr std::string_view kPairLogTarget = "tarnlex_lib::remote::handlers::pair";

// A source handed in by the caller takes the place of the system's, which makes the drawn values
// predictable where that is wanted.
Fallible<std::vector<std::uint8_t>> draw(const RandomBytes& random, std::size_t n) {
    return random ? random(n) : system_random(n);
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    // Two digits per byte, with a leading zero: 0x0a becomes "0a", so 32 bytes always give 64
    // characters.
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

std::string trimmed_url(const std::optional<std::string>& url) {
    // Spaces go first, since a trailing one would hide the slash before it; a missing URL becomes
    // an empty string.
    return std::string(core::trim_trailing_slashes(core::trim(url.value_or(""))));
}

enum class PairBy { Pin, Ticket };

http::ServerReply error_reply(int status, std::string text) { return http::ServerReply::json(status, {{"error", std::move(text)}}); }

// Takes the first pending challenge whose PIN (or ticket) equals the given text; the lock is
// held across purge, search and removal so a challenge is used once. A wrong PIN counts against
// every pending challenge, since it cannot tell which one it aimed at; the ids of those it ended
// go to `ended`.
bool take_matching(PairCoordinator& coord, std::chrono::steady_clock::time_point now, PairBy by, const std::string& given,
                   std::vector<std::string>& ended) {
    std::lock_guard lock(coord.mutex);
    coord.purge_expired(now);
    for (auto it = coord.pending.begin(); it != coord.pending.end(); ++it) {
        const std::string& secret = by == PairBy::Pin ? it->second.pin : it->second.ticket;
        // Compared in constant time, so the duration does not tell how much of a guess was right.
        if (secrets::constant_time_equal(secret, given)) {
            coord.pending.erase(it);
            return true;
        }
    }
    // A wrong ticket leaves the challenges untouched; it counts only against the sender's address,
    // in confirm().
    if (by != PairBy::Pin) return false;
    for (auto it = coord.pending.begin(); it != coord.pending.end();) {
        // The fifth wrong PIN brings the count to 5, which is no longer below kPairWrongPins, and
        // the challenge is erased. erase() returns the next entry, so the loop must not advance
        // again.
        if (++it->second.wrong_pins < limits::kPairWrongPins) {
            ++it;
            continue;
        }
        ended.push_back(it->first);
        it = coord.pending.erase(it);
    }
    return false;
}

// The challenge is already used up when this runs, so after any failure here the phone needs a new
// one.
http::ServerReply issue_device(const PhoneRequest& request, const std::string& name, PairBy by) {
    auto& ctx = request.ctx;
    auto token_bytes = ctx.random(limits::kTokenBytes);
    auto device_id = core::new_uuid_v4();
    if (!token_bytes || !device_id) {
        // The system's generator failing leaves nothing safe to hand out.
        core::log::error(kPairLogTarget, "[remote-pair] 随机数生成失败");
        return error_reply(500, "random source unavailable");
    }
    const std::string token = to_hex(*token_bytes);
    // The right secret wipes the address's earlier failures, even if storing the device then
    // fails.
    ctx.failures.clear(request.ip);
    auto inserted = [&]() -> Result<void> {
        if (!ctx.services.db) return std::unexpected(database::not_initialized());
        auto conn = TRY(database::lock_conn(ctx.services.db->main()));
        // Only the token's hash is stored. The plain token exists in this reply alone, so a phone
        // that loses it has to pair again.
        auto added = conn->execute("INSERT INTO paired_devices (device_id, name, token_hash, status) VALUES (?1, ?2, ?3, 'active')",
                                   *device_id, name, token_hash(token));
        // Called before the result is checked, so the change is announced even when the insert
        // reports an error.
        paired_devices_changed();
        TRY(added);
        return {};
    }();
    if (!inserted) {
        auto text = inserted.error().display();
        core::log::error(kPairLogTarget, "[remote-pair] 写入 paired_devices 失败: {}", text);
        return error_reply(500, fmt::format("DB error: {}", text));
    }
    if (by == PairBy::Pin)
        core::log::info(kPairLogTarget, "[remote-pair] 设备 {} ({}) 配对成功 from {}", *device_id, name, request.ip);
    else
        core::log::info(kPairLogTarget, "[remote-pair] QR 配对成功 设备 {} ({}) from {}", *device_id, name, request.ip);
    std::string detail = by == PairBy::Pin ? fmt::format("配对设备: {}", name) : fmt::format("QR 配对设备: {}", name);
    write_audit(ctx.services.db.get(),
                {request.ip, by == PairBy::Pin ? "device_paired" : "device_paired_qr", *device_id, "ok", std::move(detail), *device_id});
    ipc::emit("remote:device-paired", {{"device_id", *device_id}, {"name", name}});
    nlohmann::ordered_json body{{"device_id", *device_id}, {"device_name", name}, {"token", token}};
    return {200, {{"content-type", "application/json"}}, core::dump_json(body)};
}

http::ServerReply confirm(const PhoneRequest& request, PairBy by) {
    auto& ctx = request.ctx;
    const std::string& ip = request.ip;
    // The body is read as the extractor reads it, before anything is counted.
    auto body = json_body(request.http);
    if (!body) return std::move(body.error());
    auto given = string_member(*body, by == PairBy::Pin ? "pin" : "ticket");
    if (!given) return std::move(given.error());
    auto raw_name = string_member(*body, "device_name");
    if (!raw_name) return std::move(raw_name.error());
    // A locked address is refused before its secret is looked at, so even the right PIN does not
    // pair and no challenge is touched.
    if (auto left = ctx.failures.lockout_remaining(ip)) {
        if (by == PairBy::Pin) core::log::warn(kPairLogTarget, "[remote-pair] {} 处于锁定中，剩余 {}s", ip, *left);
        return http::ServerReply::json(429, {{"error", "rate_limited"}, {"retry_after_secs", *left}});
    }
    // Checked before the challenge is taken: a bad name costs neither the challenge nor a counted
    // failure, and the phone may try again with the same PIN.
    auto name = valid_device_name(*raw_name);
    if (!name) return error_reply(400, by == PairBy::Pin ? "invalid device_name (空或超过 64 字符)" : "invalid device_name");
    auto coord = ctx.services.pairing;
    std::vector<std::string> ended;
    // Without a coordinator there is nothing to match, and the attempt is counted as a failure
    // like a wrong secret.
    if (coord && take_matching(*coord, coord->clock(), by, *given, ended)) return issue_device(request, *name, by);
    // take_matching() only collects the ids, so these logs and events happen after its lock is
    // released.
    for (const auto& id : ended) {
        core::log::warn(kPairLogTarget, "[remote-pair] 配对 {} 因 {} 次错误 PIN 结束", id, limits::kPairWrongPins);
        ipc::emit("remote:pair-ended", {{"challenge_id", id}, {"reason", "wrong_pins"}});
    }

    auto outcome = ctx.failures.record_failure(ip);
    auto* db = ctx.services.db.get();
    // A counted ticket failure writes no audit row; tickets show up there only once they lock the
    // address.
    if (auto* counted = std::get_if<FailCounted>(&outcome); counted && by == PairBy::Pin) {
        write_audit(db, {ip, "pair_failure", std::nullopt, "unauthorized", fmt::format("PIN 错误（累计 {}/10）", counted->count),
                         std::nullopt});
    } else if (std::holds_alternative<FailJustLocked>(outcome)) {
        if (by == PairBy::Pin) core::log::warn(kPairLogTarget, "[remote-pair] {} 触发熔断（配对失败 10 次）", ip);
        ipc::emit("remote:auth-lockout", {{"ip", ip}, {"lockout_seconds", limits::kLockout.count()}});
        if (by == PairBy::Pin)
            write_audit(db, {ip, "pair_lockout", std::nullopt, "locked", "配对 PIN 错误 10 次，锁定 5 分钟", std::nullopt});
        else
            write_audit(db, {ip, "qr_lockout", std::nullopt, "locked", "QR ticket 失败 10 次，锁定 5 分钟", std::nullopt});
    }
    // One text covers a wrong PIN and the absence of any pairing, so the reply does not tell which
    // it was.
    return error_reply(401, by == PairBy::Pin ? "invalid pin or no active pairing" : "ticket invalid or already used");
}

}  // namespace

// The caller must hold the mutex. A challenge whose expiry equals `now` is already gone.
void PairCoordinator::purge_expired(std::chrono::steady_clock::time_point now) {
    std::erase_if(pending, [now](const auto& entry) { return entry.second.expires_at <= now; });
}

constexpr auto fields_of(const PairSessionInfo*) {
    using P = PairSessionInfo;
    return std::tuple{core::field("challenge_id", &P::challenge_id), core::field("pin", &P::pin),
                      core::field("qr_payload", &P::qr_payload), core::field("expires_in_secs", &P::expires_in_secs)};
}
core::RecordType record_type(const PairSessionInfo*) { return core::record_type_of<PairSessionInfo>("PairSessionInfo"); }
nlohmann::ordered_json to_json(const PairSessionInfo& info) { return core::record_json(info); }

std::optional<std::string> valid_device_name(std::string_view name) {
    std::string trimmed = core::trim(name);
    // The limit is in bytes: 21 characters of three bytes make 63 and pass, 22 make 66 and do not.
    if (trimmed.empty() || trimmed.size() > limits::kDeviceNameBytes) return std::nullopt;
    return trimmed;
}

std::string qr_payload(const std::optional<QrKey>& key, const std::string& plaintext, const RandomBytes& random) {
    // Without a key, a nonce or a successful seal the payload is empty; the session is still
    // returned and its PIN still works.
    if (!key) return {};
    // Drawn anew for each payload, because AES-GCM must not use a nonce twice under one key.
    auto nonce = draw(random, limits::kNonceBytes);
    if (!nonce) return {};
    auto sealed = secrets::aes_gcm_seal(*key, *nonce, std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
    if (!sealed) {
        core::log::warn(kPairLogTarget, "[remote-pair] aes encrypt: {}", sealed.error().display());
        return {};
    }
    // The nonce goes in front of the sealed bytes, as the reader needs its 12 bytes before it can
    // open the rest.
    std::vector<std::uint8_t> out = std::move(*nonce);
    out.insert(out.end(), sealed->begin(), sealed->end());
    return core::base64::encode_url(out);
}

Fallible<PairSessionInfo> start_pair_session(PairCoordinator& coord, const std::optional<std::string>& public_url) {
    const std::string url = trimmed_url(public_url);
    const auto now = coord.clock();
    {
        // Held only for the purge and again for the insert, so other requests are not kept waiting
        // while random bytes are drawn.
        std::lock_guard lock(coord.mutex);
        coord.purge_expired(now);
    }
    const std::string id = TRY_MSG(core::new_uuid_v4());
    auto pin_bytes = draw(coord.random, 4);
    if (!pin_bytes || pin_bytes->size() != 4) return std::unexpected(std::string("随机数生成失败"));
    const std::uint32_t number = (std::uint32_t{(*pin_bytes)[0]} << 24) | (std::uint32_t{(*pin_bytes)[1]} << 16) |
                                 (std::uint32_t{(*pin_bytes)[2]} << 8) | std::uint32_t{(*pin_bytes)[3]};
    // The remainder is padded to six digits: the bytes 00 0f 42 41 are 1000001, which gives
    // "000001".
    const std::string pin = fmt::format("{:06}", number % limits::kPinModulus);
    auto ticket_bytes = draw(coord.random, limits::kTicketBytes);
    if (!ticket_bytes) return std::unexpected(std::string("随机数生成失败"));
    const std::string ticket = core::base64::encode_url(*ticket_bytes);
    {
        std::lock_guard lock(coord.mutex);
        // Added beside the challenges still pending, which stay valid until they expire, are used
        // or are cancelled.
        coord.pending[id] = PendingPair{pin, ticket, now + limits::kPairTtl};
    }
    // Keys in this order, compact, "/" unescaped: the phone application reads it so.
    const std::string plaintext =
        fmt::format("{{\"ticket\":{},\"url\":{},\"v\":2}}", core::dump_json(nlohmann::json(ticket)), core::dump_json(nlohmann::json(url)));
    // The 60 states kPairTtl in seconds, so the two have to change together.
    return PairSessionInfo{id, pin, qr_payload(coord.qr_key, plaintext, coord.random), 60};
}

void cancel_pair_sessions(PairCoordinator& coord) {
    // A phone that confirms after this finds no match, and its attempt counts as a failure.
    std::lock_guard lock(coord.mutex);
    coord.pending.clear();
}

http::ServerReply confirm_pin(const PhoneRequest& request) { return confirm(request, PairBy::Pin); }
http::ServerReply confirm_ticket(const PhoneRequest& request) { return confirm(request, PairBy::Ticket); }

}  // namespace tarnlex::phone
