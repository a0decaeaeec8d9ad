// A sync or share file from a WebDAV server or another machine: the envelope check, opening it
// (the key derivation only runs for a well-formed envelope), and the strict record readers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sync/envelope.h"
#include "sync/records.h"
#include "sync/share.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tarnlex::sync::is_encrypted_text(text);
    (void)tarnlex::sync::open_sync_file(text, std::nullopt);
    if (size < 4096) (void)tarnlex::sync::open_sync_file(text, std::string("pw"));
    if (auto parsed = tarnlex::sync::parse_export_data(text)) (void)tarnlex::sync::export_to_json(*parsed);
    (void)tarnlex::sync::parse_share_envelope(text);
    return 0;
}
