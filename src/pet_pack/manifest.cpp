/*
 * Reads a pet pack's manifest from JSON into typed structs and writes it back, along with the
 * checks on pack ids and picture file names. `parse_manifest` parses the text and passes it to
 * `manifest_from_json`, which walks the tree through small readers that return plain messages;
 * these become application errors at the public boundary. The first problem stops the read, and
 * its message carries the full path of the member. This code checks types and required members but
 * does not look at whether the pictures exist.
 */
#include "pet_pack/manifest.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "database/json_fields.h"
#include "pet_pack/limits.h"

namespace tarnlex::pet_pack {

namespace {

using nlohmann::json;
using database::json_fields::describe;

// Reads the members of one object of the manifest; errors name the member's path.
class Members {
public:
    // The one way in, as the constructor is private, so each instance is known to wrap an object.
    // It keeps a pointer to `value` and not a copy: the JSON must outlive it.
    static Fallible<Members> of(const json& value, std::string path) {
        if (!value.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected an object at `{}`", describe(value), path));
        return Members(value, std::move(path));
    }

    // The member, nullptr when missing.
    const json* find(std::string_view key) const {
        auto it = object_->find(std::string(key));
        return it == object_->end() ? nullptr : &*it;
    }
    // As find, a null counting as missing (the optional members).
    const json* find_optional(std::string_view key) const {
        // Members read through plain `find` treat null as a value of the wrong type: "walk": null
        // is the same as no walk, but "fps": null is an error.
        const json* v = find(key);
        return v && v->is_null() ? nullptr : v;
    }
    // With the path "sprite.states.idle", the key "row" gives "sprite.states.idle.row"; the top
    // level has an empty path and gives the bare key.
    std::string at(std::string_view key) const { return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key); }

    Fallible<const json*> required(std::string_view key) const {
        const json* v = find(key);
        if (!v) return std::unexpected(fmt::format("missing field `{}`", at(key)));
        return v;
    }

    Fallible<std::string> text(const json& v, std::string_view key) const {
        if (!v.is_string()) return std::unexpected(wrong(v, "a string", key));
        return v.get<std::string>();
    }
    Fallible<std::uint32_t> u32(const json& v, std::string_view key) const {
        // Unsigned is tested first because a value above the signed 64-bit range would turn
        // negative when read as signed. The signed test admits non-negative integers held in
        // signed form, as JSON built in code may have. -1 and 3.0 both fail as a wrong type.
        if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
            const auto n = v.get<std::uint64_t>();
            // A whole number that is too big gets its own message: 4294967295 passes, 4294967296
            // is an invalid value rather than an invalid type.
            if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32 at `{}`", n, at(key)));
        }
        return std::unexpected(wrong(v, "u32", key));
    }
    Fallible<double> f64(const json& v, std::string_view key) const {
        if (!v.is_number()) return std::unexpected(wrong(v, "f64", key));
        return v.get<double>();
    }

    // Member helpers: a missing member keeps the default already in out.
    Fallible<void> text_or(std::string_view key, std::string& out) const {
        // `TRY` returns before the assignment, so a wrong type leaves `out` as it was.
        if (const json* v = find(key)) out = TRY(text(*v, key));
        return {};
    }
    Fallible<void> optional_text(std::string_view key, std::optional<std::string>& out) const {
        if (const json* v = find_optional(key)) out = TRY(text(*v, key));
        return {};
    }
    // `required` runs first, so an absent member is reported as missing and a null one as having
    // the wrong type.
    Fallible<std::string> required_text(std::string_view key) const { return text(*TRY(required(key)), key); }
    Fallible<std::uint32_t> required_u32(std::string_view key) const { return u32(*TRY(required(key)), key); }

private:
    Members(const json& object, std::string path) : object_(&object), path_(std::move(path)) {}
    std::string wrong(const json& v, std::string_view wanted, std::string_view key) const {
        return fmt::format("invalid type: {}, expected {} at `{}`", describe(v), wanted, at(key));
    }
    const json* object_;
    std::string path_;
};

// Shared by the entries of `states` and by `walk`; the caller passes the path so that errors point
// to the right one. `row` and `frames` are required, and a missing `col` keeps the struct's
// default.
Fallible<PetPackSpriteState> sprite_state(const json& value, const std::string& path) {
    const auto m = TRY(Members::of(value, path));
    PetPackSpriteState s;
    s.row = TRY(m.required_u32("row"));
    s.frames = TRY(m.required_u32("frames"));
    if (const json* col = m.find("col")) s.col = TRY(m.u32(*col, "col"));
    return s;
}

Fallible<PetPackSprite> sprite_of(const json& value) {
    const auto m = TRY(Members::of(value, "sprite"));
    PetPackSprite s;
    s.sheet = TRY(m.required_text("sheet"));
    s.frameW = TRY(m.required_u32("frameW"));
    s.frameH = TRY(m.required_u32("frameH"));
    if (const json* fps = m.find("fps")) s.fps = TRY(m.f64(*fps, "fps"));
    if (const json* states = m.find("states")) {
        // Called for its type check alone; the result is dropped. Without it an array would get
        // through to the loop, where `items()` hands out the indices "0", "1" and so on as names.
        TRY(Members::of(*states, "sprite.states"));
        for (const auto& [name, state] : states->items()) s.states[name] = TRY(sprite_state(state, "sprite.states." + name));
    }
    if (const json* walk = m.find_optional("walk")) s.walk = TRY(sprite_state(*walk, "sprite.walk"));
    return s;
}

}  // namespace

// Letters, digits, "-" and "_" in ASCII, 1 to `kMaxIdLength` bytes. Dots and slashes are excluded,
// so ".." or a nested path cannot be an id. The ranges are spelled out because `isalnum` depends
// on the locale.
bool is_valid_pack_id(std::string_view id) {
    if (id.empty() || id.size() > limits::kMaxIdLength) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string lower_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    // A name that is not UTF-8 counts as having no extension.
    if (!core::is_valid_utf8(name)) return {};
    std::string ext = path.filename().extension().string();
    // The guard is needed because `substr(1)` throws on an empty text. "Cat.PNG" gives "png";
    // ".png" is all stem to the standard library and gives an empty result.
    if (ext.empty()) return {};
    return core::ascii_lower(std::string_view(ext).substr(1));
}

// Expects the form `lower_extension` returns: lower case, without the dot. "PNG" or ".png" would
// not match.
bool is_image_extension(std::string_view lower_ext) {
    return std::find(std::begin(PET_IMAGE_EXTENSIONS), std::end(PET_IMAGE_EXTENSIONS), lower_ext) != std::end(PET_IMAGE_EXTENSIONS);
}

std::string_view media_type(std::string_view ext) {
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "apng") return "image/apng";
    // Also the answer for an extension it does not know, so the result cannot tell a PNG from an
    // unsupported file; `is_image_extension` does that.
    return "image/png";
}

namespace {

// The members' readers answer plain messages; the area's callers get them as errors once.
Fallible<PetPackManifest> read_manifest_members(const json& value) {
    const auto m = TRY(Members::of(value, ""));
    PetPackManifest out;
    if (const json* schema = m.find("schema")) out.schema = TRY(m.u32(*schema, "schema"));
    out.id = TRY(m.required_text("id"));
    out.name = TRY(m.required_text("name"));
    TRY(m.text_or("kind", out.kind));
    TRY(m.text_or("desc", out.desc));
    // The size may be left out as a whole, which keeps the defaults, but once given it needs both
    // `w` and `h`.
    if (const json* size = m.find("size")) {
        const auto s = TRY(Members::of(*size, "size"));
        out.size.w = TRY(s.f64(*TRY(s.required("w")), "w"));
        out.size.h = TRY(s.f64(*TRY(s.required("h")), "h"));
    }
    TRY(m.text_or("persona", out.persona));
    if (const json* theme = m.find_optional("theme")) {
        const auto t = TRY(Members::of(*theme, "theme"));
        // Filled separately and moved in when complete. An empty object still sets the theme, with
        // both its members unset, while null or no member leaves it unset.
        PetPackTheme th;
        TRY(t.optional_text("primary", th.primary));
        TRY(t.optional_text("glow", th.glow));
        out.theme = std::move(th);
    }
    TRY(m.optional_text("thumbnail", out.thumbnail));
    TRY(m.text_or("author", out.author));
    TRY(m.text_or("version", out.version));
    TRY(m.optional_text("base", out.base));
    if (const json* states = m.find("states")) {
        // The same check as for the sprite's states: it keeps arrays out of the loop below.
        TRY(Members::of(*states, "states"));
        for (const auto& [name, state] : states->items()) {
            const auto s = TRY(Members::of(state, "states." + name));
            out.states[name] = PetPackStateImage{TRY(s.required_text("image"))};
        }
    }
    if (const json* sprite = m.find_optional("sprite")) out.sprite = TRY(sprite_of(*sprite));
    // Copied as it stands, with no check of its shape; a null counts as missing.
    if (const json* live2d = m.find_optional("live2d")) out.live2d = *live2d;
    return out;
}

}  // namespace

Result<PetPackManifest> manifest_from_json(const json& value) { return core::as_result(read_manifest_members(value)); }

Result<PetPackManifest> parse_manifest(std::string_view text) {
    auto value = database::json_fields::parse_strict(text);
    // Keeps the parser's detail text but returns it as a custom error, the same for each kind of
    // parse failure.
    if (!value) return std::unexpected(AppError::custom(value.error().detail()));
    return manifest_from_json(*value);
}

nlohmann::ordered_json manifest_to_json(const PetPackManifest& m) { return core::record_json(m); }

Result<void> write_manifest(const std::filesystem::path& folder, const PetPackManifest& manifest) {
    // The whole text is made before the file is touched, so a manifest that cannot be serialised
    // leaves the one on disk unchanged.
    std::string text;
    try {
        text = core::dump_json(manifest_to_json(manifest), 2);
    } catch (const std::exception& e) {
        return std::unexpected(AppError::custom(core::say("pet_pack.manifest_unserialised", "manifest 序列化失败: {reason}", {e.what()})));
    }
    // Mode 0644 lets the owner write the manifest and other users read it.
    if (auto written = core::write_file_atomic_with_mode(folder / kManifestName, text, 0644); !written)
        return std::unexpected(AppError::io(written.error()));
    return {};
}

}  // namespace tarnlex::pet_pack
