/*
 * Imports, lists, exports and deletes the pack folders under `pet-packs`, and turns a pack into
 * one JSON text with its pictures as data URLs. An import makes a new folder, fills it from a
 * folder, a pack file or a single picture, validates what was written and answers with the loaded
 * form; if any of this fails, the new folder is removed. Loading has two stages, first the
 * manifest and the list of pictures, then the pictures' bytes, so the listing can sort the packs
 * and reserve its room before it reads a picture.
 */
#include "pet_pack/store.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/large_buffer.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "pet_pack/limits.h"
#include "pet_pack/pack_file.h"

namespace tarnlex::pet_pack {

namespace {

namespace fs = std::filesystem;

AppError io_error(const std::error_code& ec) { return AppError::io(ec.message()); }

// The entry's own type: a link is never taken for what it points at.
fs::file_type own_type(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.symlink_status(ec).type();
}
fs::file_type own_type(const fs::path& path) {
    // The error is dropped because the type already tells it: a missing path gives not_found,
    // while one whose status cannot be read gives none. Callers that ask for regular or directory
    // therefore refuse both, and those that ask for not_found match only a path that is really
    // absent.
    std::error_code ec;
    return fs::symlink_status(path, ec).type();
}

bool is_asset(const fs::directory_entry& entry) {
    // A symbolic link fails the first test even when it points at a picture, so links are neither
    // copied by a folder import nor put into the loaded form.
    return own_type(entry) == fs::file_type::regular && entry.path().filename() != kManifestName &&
           is_image_extension(lower_extension(entry.path()));
}

Result<std::string> read_whole(const fs::path& path) {
    auto bytes = core::read_file(path);
    if (!bytes) return std::unexpected(io_error(bytes.error()));
    return std::move(*bytes);
}

// A manifest that cannot be read is an I/O error here, whereas read_pack answers not found for it.
Result<PetPackManifest> read_manifest_in(const fs::path& folder) {
    const std::string text = TRY(read_whole(folder / kManifestName));
    auto manifest = parse_manifest(text);
    if (!manifest) return std::unexpected(AppError::custom(core::say("pet_pack.manifest_unparsed", "manifest 解析失败: {reason}", {manifest.error().display()})));
    return std::move(*manifest);
}

// A pack folder's manifest and pictures (by name), read before any picture is.
struct PackFolder {
    PetPackManifest manifest;
    // The first part is the JSON key, made valid UTF-8 and perhaps changed by that; the file is
    // opened through the path, which keeps the real name.
    std::vector<std::pair<std::string, fs::path>> assets;
    std::uintmax_t picture_bytes = 0;  // as listed, for the size of the reply
};

// Room for the loaded form, so a reply of many MiB is never copied while it grows.
std::size_t loaded_size(const PackFolder& pack) { return pack.picture_bytes / 3 * 4 + pack.assets.size() * 64 + 4096; }

Result<PackFolder> read_pack(const fs::path& folder) {
    const fs::path manifest_path = folder / kManifestName;
    if (own_type(manifest_path) != fs::file_type::regular)
        return std::unexpected(AppError::not_found(core::say("pet_pack.manifest_missing", "manifest 缺失: {reason}", {std::make_error_code(std::errc::no_such_file_or_directory).message()})));
    auto text = core::read_file(manifest_path);
    if (!text) return std::unexpected(AppError::not_found(core::say("pet_pack.manifest_missing", "manifest 缺失: {reason}", {text.error().message()})));
    auto manifest = parse_manifest(*text);
    if (!manifest) return std::unexpected(AppError::custom(core::say("pet_pack.manifest_unparsed", "manifest 解析失败: {reason}", {manifest.error().display()})));
    PackFolder pack{std::move(*manifest), {}};
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(io_error(ec));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;  // an unreadable entry ends what can be listed
        if (!is_asset(*it)) continue;
        pack.assets.emplace_back(core::lossy_utf8(it->path().filename().string()), it->path());
        std::error_code size_ec;
        pack.picture_bytes += it->file_size(size_ec);
    }
    // Directory order is unspecified, so sorting gives the `assets` members the same order at each
    // load.
    std::sort(pack.assets.begin(), pack.assets.end());
    return pack;
}

// Appends the LoadedPack form, {"manifest":…,"assets":{…}}, to out, each picture read into
// picture (its room reused from one picture to the next) and encoded in place.
Result<void> append_loaded(const PackFolder& pack, std::string& out, std::string& picture) {
    // The outer object is written as text piece by piece, so the encoded pictures exist only in
    // out and never in a JSON document as well.
    out += R"({"manifest":)";
    out += core::dump_json(core::record_json(pack.manifest));
    out += R"(,"assets":{)";
    bool first = true;
    for (const auto& [name, path] : pack.assets) {
        // An error leaves a half-written pack at the end of out. The caller has to discard the
        // text, as load_pack does, or cut it back to its former length, as list_packs does.
        if (auto read = core::read_file_into(path, picture); !read) return std::unexpected(io_error(read.error()));
        const std::string& bytes = picture;
        if (!first) out += ',';
        first = false;
        // Dumping the name as a JSON value adds the quotes and escapes whatever in it needs
        // escaping.
        out += core::dump_json(nlohmann::json(name));
        out += fmt::format(R"(:"data:{};base64,)", media_type(lower_extension(path)));
        core::base64::encode_append(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), out);
        out += '"';
    }
    out += "}}";
    return {};
}

// "custom-<nanoseconds>", taken again while a folder of that name exists; the folder is made here.
Result<std::pair<std::string, fs::path>> new_pack_folder(const fs::path& root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(io_error(ec));
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which is raised to 0 so that the number in
    // the id has no sign.
    std::int64_t ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    for (;; ++ns) {
        std::string id = fmt::format("custom-{}", ns);
        fs::path folder = root / id;
        // Creating and testing are one step, so two imports cannot both get the same folder. An
        // existing directory gives false with no error, and the loop goes on: if custom-100 is
        // there, custom-101 is tried next.
        if (fs::create_directory(folder, ec)) return std::pair{std::move(id), std::move(folder)};
        if (ec) return std::unexpected(io_error(ec));
    }
}

Result<void> copy_into(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(io_error(ec));
    return {};
}

Result<void> fill_from_folder(const fs::path& src, const fs::path& folder, const std::string& id) {
    if (own_type(src / kManifestName) == fs::file_type::not_found)
        return std::unexpected(AppError::not_found(core::say("pet_pack.no_manifest", "文件夹内缺少 manifest.json")));
    auto manifest = TRY(read_manifest_in(src));
    // The id from the source is replaced so that the manifest names the folder it now lives in,
    // which export and delete look up by id.
    manifest.id = id;
    std::error_code ec;
    for (fs::directory_iterator it(src, ec), end; it != end; it.increment(ec)) {
        if (ec) break;
        // Only pictures directly in the source folder are taken; subfolders are not entered. The
        // manifest is not copied either but written anew from the parsed record, with the new id.
        if (is_asset(*it)) TRY(copy_into(it->path(), folder / it->path().filename()));
    }
    // A listing that breaks off fails the import, because the copy would lack pictures; read_pack,
    // by contrast, keeps what it has listed.
    if (ec) return std::unexpected(io_error(ec));
    return write_manifest(folder, manifest);
}

Result<void> fill_from_picture(const fs::path& src, const std::string& ext, const fs::path& folder, const std::string& id) {
    // The extension arrives lower-cased, so Cat.PNG is stored as base.png and the pack is named
    // Cat. The kind keeps its default, "image", for which the base set below is enough.
    const std::string file = "base." + ext;
    TRY(copy_into(src, folder / file));
    PetPackManifest manifest;
    manifest.id = id;
    const std::string stem = src.filename().stem().string();
    // The manifest is JSON and has to be UTF-8, so a file name in another encoding gives way to a
    // fixed name.
    manifest.name = core::is_valid_utf8(stem) ? stem : "自定义角色";
    manifest.thumbnail = file;
    manifest.base = file;
    manifest.version = "1.0";
    return write_manifest(folder, manifest);
}

Result<std::string> fill_and_check(const fs::path& src, const fs::path& folder, const std::string& id) {
    std::error_code ec;
    // Unlike own_type, this follows links, so a link to a folder is imported as that folder. The
    // directory test comes first, so a folder called cat.json is not read as a pack file.
    const auto type = fs::status(src, ec).type();
    const std::string ext = lower_extension(src);
    if (type == fs::file_type::directory) TRY(fill_from_folder(src, folder, id));
    else if (ext == "aipet" || ext == "json") TRY(fill_from_pack_file(src, folder, id));
    else if (is_image_extension(ext)) TRY(fill_from_picture(src, ext, folder, id));
    else return std::unexpected(AppError::custom(core::say("pet_pack.bad_format", "不支持的素材格式: .{ext}（仅支持图片 / .aipet / 文件夹）", {ext})));
    // Validation looks at the filled folder rather than the source, so all three kinds of import
    // meet the same rules. It must come before loading, which does not check the limits.
    TRY(validate_pack(folder));
    return load_pack(folder);
}

}  // namespace

core::RecordType record_type(const LoadedPack*) { return core::record_type_of<LoadedPack>("LoadedPetPack"); }

fs::path packs_dir(const fs::path& data_dir) { return data_dir / "pet-packs"; }

Result<void> validate_pack(const fs::path& folder) {
    const auto manifest = TRY(read_manifest_in(folder));
    if (manifest.kind == "live2d") return std::unexpected(AppError::custom(core::say("pet_pack.no_live2d", "Live2D 角色暂未支持，敬请期待")));
    if (manifest.kind != "image" && manifest.kind != "sprite")
        return std::unexpected(AppError::custom(core::say("pet_pack.unknown_kind", "未知角色类型: {kind}", {manifest.kind})));
    // The name is trimmed only for this test; the manifest keeps it as written.
    if (core::trim_unicode(manifest.name).empty()) return std::unexpected(AppError::custom(core::say("pet_pack.name_empty", "角色名称不能为空")));
    std::size_t count = 0;
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
        if (ec) break;
        if (own_type(*it) != fs::file_type::regular || it->path().filename() == kManifestName) continue;
        if (!is_image_extension(lower_extension(it->path()))) {
            std::error_code ignored;
            // Validation also tidies up: a regular file that is neither the manifest nor a picture
            // is deleted. Links and subfolders were passed over above, so they stay and do not
            // count.
            fs::remove(it->path(), ignored);
            continue;
        }
        // This shares ec with the iteration, so a size that cannot be read ends the loop and is
        // reported below it.
        const auto size = it->file_size(ec);
        if (ec) break;
        // The limits are inclusive: a picture of exactly kMaxAssetBytes passes, and the count and
        // the total are compared in the same way.
        if (size > limits::kMaxAssetBytes)
            return std::unexpected(AppError::custom(core::say("pet_pack.asset_too_large", "素材 {name} 超过单文件上限", {it->path().filename().string()})));
        ++count;
        total += size;
    }
    // This has to precede the count, or a listing that failed at once would be reported as a pack
    // without pictures.
    if (ec) return std::unexpected(io_error(ec));
    if (count == 0) return std::unexpected(AppError::custom(core::say("pet_pack.no_assets", "角色包内没有有效素材")));
    if (count > limits::kMaxAssets) return std::unexpected(AppError::custom(core::say("pet_pack.too_many_assets", "角色包素材文件过多")));
    if (total > limits::kMaxPackBytes) return std::unexpected(AppError::custom(core::say("pet_pack.too_large", "角色包总体积超过 20MB")));
    const auto present = [&](const std::string& name) {
        std::error_code e;
        return fs::exists(folder / name, e);
    };
    if (manifest.kind == "image") {
        if (manifest.base && !present(*manifest.base))
            return std::unexpected(AppError::custom(core::say("pet_pack.no_base", "缺少基础图片: {name}", {*manifest.base})));
        // Without a base, at least one state is required.
        if (!manifest.base && manifest.states.empty()) return std::unexpected(AppError::custom(core::say("pet_pack.image_needs_base", "image 角色需提供 base 或 states")));
    } else {
        // Only "sprite" gets here, as other kinds have returned above. The test must stay ahead of
        // the next one, which reads through the optional.
        if (!manifest.sprite) return std::unexpected(AppError::custom(core::say("pet_pack.sprite_missing", "sprite 角色缺少 sprite 定义")));
        if (!present(manifest.sprite->sheet))
            return std::unexpected(AppError::custom(core::say("pet_pack.no_sheet", "缺少精灵表: {name}", {manifest.sprite->sheet})));
    }
    return {};
}

Result<std::string> load_pack(const fs::path& folder) {
    const auto pack = TRY(read_pack(folder));
    std::string out;
    // Base64 turns 3 bytes into 4 characters. Two pictures of 300000 bytes together reserve 300000
    // / 3 * 4 + 2 * 64 + 4096 = 404224 bytes, the last two terms being for names, prefixes and the
    // manifest. It is a reservation and not a limit.
    core::reserve_large(out, loaded_size(pack));
    std::string picture;
    TRY(append_loaded(pack, out, picture));
    return out;
}

Result<std::string> list_packs(const fs::path& data_dir) {
    const fs::path root = packs_dir(data_dir);
    // No folder yet means no packs, which is an empty list and not an error; nothing is created
    // here.
    if (own_type(root) == fs::file_type::not_found) return std::string("[]");
    std::vector<std::pair<fs::path, PackFolder>> packs;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return std::unexpected(io_error(ec));
    const auto skip = [](const fs::path& folder, const AppError& e) {
        core::log::warn(kLogTarget, "[pet_pack] 跳过坏包 {}: {}", folder.string(), e.display());
    };
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (own_type(*it) != fs::file_type::directory) continue;
        // A pack that cannot be read is logged and left out, so that one bad folder does not take
        // the others out of the list.
        auto pack = read_pack(it->path());
        if (pack) packs.emplace_back(it->path(), std::move(*pack));
        else skip(it->path(), pack.error());
    }
    // Names are compared byte by byte, and packs of the same name stay in the order the directory
    // gave them.
    std::stable_sort(packs.begin(), packs.end(), [](const auto& a, const auto& b) { return a.second.manifest.name < b.second.manifest.name; });
    std::string out;
    // The 2 is for the outer brackets; the commas between packs fit in the slack of loaded_size.
    std::size_t room = 2;
    for (const auto& entry : packs) room += loaded_size(entry.second);
    core::reserve_large(out, room);
    std::string picture;
    out += '[';
    for (const auto& [folder, pack] : packs) {
        // The mark is taken before the comma, so cutting back to it removes both. A length of 1
        // means only the opening bracket is there: if the first pack fails, out shrinks to 1 again
        // and the second is written without a leading comma.
        const std::size_t mark = out.size();
        if (mark > 1) out += ',';
        if (auto added = append_loaded(pack, out, picture); !added) {
            out.resize(mark);  // a picture that cannot be read takes its pack out
            skip(folder, added.error());
        }
    }
    out += ']';
    return out;
}

Result<std::string> import_pack(const fs::path& data_dir, const std::string& src_path) {
    std::error_code ec;
    if (!fs::exists(src_path, ec)) return std::unexpected(AppError::not_found(core::say("pet_pack.source_missing", "源文件不存在: {path}", {src_path})));
    // The folder exists from here on, so each later step that can fail belongs in fill_and_check,
    // whose failure leads to the removal below.
    const auto [id, folder] = TRY(new_pack_folder(packs_dir(data_dir)));
    auto pack = fill_and_check(src_path, folder, id);
    if (!pack) {
        std::error_code ignored;
        // An error in the removal is dropped so that the caller gets the reason the import failed.
        fs::remove_all(folder, ignored);
    }
    return pack;
}

Result<void> export_pack(const fs::path& data_dir, const std::string& id, const std::string& dest_path) {
    // The id becomes part of a path, so it is checked before the join: letters, digits, "-" and
    // "_" cannot form a separator or "..", which keeps the path directly under the packs folder.
    if (!is_valid_pack_id(id)) return std::unexpected(AppError::custom(core::say("pet_pack.bad_id", "非法角色 id")));
    const fs::path folder = packs_dir(data_dir) / id;
    if (own_type(folder) != fs::file_type::directory) return std::unexpected(AppError::not_found(core::say("pet_pack.missing", "角色不存在: {id}", {id})));
    // The loaded form has the members the pack file import reads, so an export saved as .aipet or
    // .json can be imported again. The text is complete before the destination is touched, so a
    // picture that cannot be read leaves an existing file there unchanged.
    const std::string text = TRY(load_pack(folder));
    // Written atomically, but into a folder that already exists: the user named this place.
    if (own_type(fs::path(dest_path).parent_path().empty() ? fs::path(".") : fs::path(dest_path).parent_path()) == fs::file_type::not_found)
        return std::unexpected(io_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    if (auto written = core::write_file_atomic_with_mode(dest_path, text, 0644); !written) return std::unexpected(AppError::io(written.error()));
    return {};
}

Result<bool> delete_pack(const fs::path& data_dir, const std::string& id) {
    if (!is_valid_pack_id(id)) return std::unexpected(AppError::custom(core::say("pet_pack.bad_id", "非法角色 id")));
    const fs::path folder = packs_dir(data_dir) / id;
    // False tells the caller there was nothing to delete, which is kept apart from a failed
    // deletion.
    if (own_type(folder) == fs::file_type::not_found) return false;
    std::error_code ec;
    // remove_all does not follow symbolic links: a link of this name is removed and its target
    // stays. If it fails partway, some of the pack may already be gone.
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(io_error(ec));
    return true;
}

}  // namespace tarnlex::pet_pack
