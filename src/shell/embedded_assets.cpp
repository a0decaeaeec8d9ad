/*
 * Looks up front-end files packed in memory and unpacks them on demand. A lookup is a binary
 * search in the key-sorted table followed by a full Brotli decode into a new string, so asking
 * twice for a key decodes it twice. An absent key and damaged data both come back as nullopt.
 */
#include "shell/embedded_assets.h"

#include <algorithm>
#include <brotli/decode.h>

#include "shell/limits.h"

namespace tarnlex::shell {

std::optional<std::string> decompress(std::string_view data) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    out.reserve(data.size());
    const auto* next_in = reinterpret_cast<const uint8_t*>(data.data());
    std::size_t total_in = data.size();
    uint8_t window[shell::limits::kBrotliWindow];
    // Starting from NEEDS_MORE_OUTPUT makes the loop run at least once. Truncated or empty data
    // leaves it with NEEDS_MORE_INPUT and total_in at 0, which the check after the loop turns into
    // nullopt.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT ||
           (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && total_in > 0)) {
        std::size_t avail_in = std::min(total_in, sizeof window);
        const uint8_t* chunk = next_in;
        std::size_t avail_out = sizeof window;
        uint8_t* next_out = window;
        result = BrotliDecoderDecompressStream(state, &avail_in, &chunk, &avail_out, &next_out, nullptr);
        std::size_t used = static_cast<std::size_t>(chunk - next_in);
        next_in = chunk;
        total_in -= used;
        out.append(reinterpret_cast<char*>(window), sizeof window - avail_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
    // lower_bound yields the first key not less than the wanted one, which may be a different key,
    // hence the equality test below.
    auto it = std::lower_bound(table_.files.begin(), table_.files.end(), key,
                               [](const StoredFile& f, std::string_view k) { return f.key < k; });
    if (it == table_.files.end() || it->key != key) return std::nullopt;
    return decompress(it->compressed);
}

std::vector<std::string> EmbeddedAssets::csp_hashes(std::string_view) const {
    return {table_.script_hashes.begin(), table_.script_hashes.end()};
}

}  // namespace tarnlex::shell
