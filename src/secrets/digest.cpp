#include "secrets/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace tarnlex::secrets {

// libcrypto's direct SHA-256, which OpenSSL 3 marks deprecated in favour of EVP: the first EVP
// call loads OpenSSL's configuration and providers (some 2 MiB of the library touched and more of
// the heap), and a start hashes its handoff socket's name needing nothing else of OpenSSL. EVP's
// SHA-256 runs this same code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string sha256_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, bytes.data(), bytes.size());
    SHA256_Final(digest, &context);
    OPENSSL_cleanse(&context, sizeof context);
    std::string hex;
    hex.reserve(sizeof digest * 2);
    for (unsigned char byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0f];
    }
    return hex;
}
#pragma GCC diagnostic pop

std::string hmac_sha256(std::string_view key, std::string_view message) {
    static const unsigned char kEmpty = 0;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(key.data()), static_cast<int>(key.size()),
         message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
    return std::string(reinterpret_cast<const char*>(mac), length);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarnlex::secrets
