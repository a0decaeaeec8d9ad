#pragma once
// The front-end packed into the executable: keys ("/index.html", "/assets/...") mapped to
// Brotli-compressed bytes, sorted by key at build time. Never reads the disk.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlex::shell {

struct StoredFile {
    std::string_view key;          // "/" + the path below the front-end folder, case kept
    std::string_view compressed;   // Brotli (RFC 7932)
};

struct Table {
    std::span<const StoredFile> files;           // sorted by key, byte order
    std::span<const std::string_view> script_hashes;
};

// The table the build packed from frontend/ (generated source).
Table frontend_table();

class EmbeddedAssets {
public:
    explicit EmbeddedAssets(Table table) : table_(table) {}
    // The uncompressed bytes of key (exact match), or none when absent or undecodable.
    std::optional<std::string> get(std::string_view key) const;
    std::span<const StoredFile> iter() const { return table_.files; }
    // The script hashes followed by the page's own (no page has any).
    std::vector<std::string> csp_hashes(std::string_view page_key) const;

private:
    Table table_;
};

// Brotli-decodes data; none on a decoder error.
std::optional<std::string> decompress(std::string_view data);

}  // namespace tarnlex::shell
