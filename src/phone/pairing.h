#pragma once
// Pairing: short-lived challenges shown as a 6-digit PIN and an encrypted QR payload, and the two
// public routes that turn one of them into a device token. Only the token's SHA-256 is stored;
// the token is answered once. Guessing counts towards the address's lock-out, and a challenge
// ends after 5 wrong PINs in all (the event "remote:pair-ended" tells the page).
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "phone/context.h"
#include "phone/router.h"

namespace tarnlex::phone {

struct PendingPair {
    std::string pin;
    std::string ticket;
    std::chrono::steady_clock::time_point expires_at;
    // Wrong PINs sent while it was pending, from any address; at limits::kPairWrongPins it ends.
    std::uint32_t wrong_pins = 0;
};

// The pending challenges, by challenge id, behind one lock, and where pairing draws its time,
// randomness and QR key from.
class PairCoordinator {
public:
    SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
    RandomBytes random;  // the system's generator when unset
    // The key the phone application decrypts the QR payload with; none: the payload is empty.
    std::optional<QrKey> qr_key = built_in_qr_key();

    std::mutex mutex;
    std::map<std::string, PendingPair> pending;  // guarded by mutex

    // Removes every challenge whose expiry is not later than now; the caller holds the lock.
    void purge_expired(std::chrono::steady_clock::time_point now);
};

struct PairSessionInfo {
    std::string challenge_id;
    std::string pin;
    std::string qr_payload;
    std::uint64_t expires_in_secs = 60;
};
nlohmann::ordered_json to_json(const PairSessionInfo& info);

// Opens one challenge valid for 60 s. The public URL is trimmed of blanks and trailing "/".
Fallible<PairSessionInfo> start_pair_session(PairCoordinator& coord, const std::optional<std::string>& public_url);
void cancel_pair_sessions(PairCoordinator& coord);

// "{nonce}{ciphertext}{tag}" in unpadded base64url; empty when enciphering fails.
std::string qr_payload(const std::optional<QrKey>& key, const std::string& plaintext, const RandomBytes& random);

// A name trimmed, when it is 1 to 64 bytes of UTF-8.
std::optional<std::string> valid_device_name(std::string_view name);

// POST "/pair/confirm" and POST "/pair/qr-confirm".
http::ServerReply confirm_pin(const PhoneRequest& request);
http::ServerReply confirm_ticket(const PhoneRequest& request);

}  // namespace tarnlex::phone
