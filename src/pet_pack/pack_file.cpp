#include "pet_pack/pack_file.h"

#include <fmt/format.h>
#include <optional>
#include <set>
#include <vector>

#include "core/files.h"
#include "core/json_scan.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "database/json_fields.h"
#include "pet_pack/limits.h"
#include "pet_pack/manifest.h"

namespace tarnlex::pet_pack {

namespace {

namespace fs = std::filesystem;

std::unexpected<AppError> bad_file(const std::string& why) {
    return std::unexpected(AppError::custom(core::say("pet_pack.aipet_unparsed", ".aipet 解析失败: {reason}", {why})));
}

// One picture of a pack file: its name checked, the payload of its data URL decoded and written.
Result<void> write_asset(const fs::path& folder, const std::string& name, std::string_view url) {
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name.find("..") != std::string::npos)
        return std::unexpected(AppError::custom(core::say("pet_pack.bad_asset_name", "非法素材文件名: {name}", {name})));
    if (!is_image_extension(lower_extension(name))) return std::unexpected(AppError::custom(core::say("pet_pack.bad_asset_type", "不支持的素材类型: {name}", {name})));
    const auto comma = url.find(',');
    if (comma == std::string_view::npos) return std::unexpected(AppError::custom(core::say("pet_pack.data_url_malformed", "data URL 格式错误")));
    std::string_view payload = url.substr(comma + 1);
    payload = payload.substr(0, payload.find(','));
    const auto bytes = core::base64::decode(payload);
    if (!bytes) return std::unexpected(AppError::custom(core::say("pet_pack.asset_undecoded", "素材解码失败: {reason}", {bytes.error()})));
    // The pack folder is new and goes when the import fails: no temporary file, no fsync.
    auto written = core::write_new_file(folder / name, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), 0644);
    if (!written) return std::unexpected(AppError::io(written.error()));
    return {};
}

// The whole file as a document: the parser's messages name every fault of the text.
Result<void> fill_with_parser(std::string text, const fs::path& folder, const std::string& id) {
    nlohmann::json envelope;
    {
        auto parsed = database::json_fields::parse_strict(text);
        if (!parsed) return bad_file(parsed.error().detail());
        envelope = std::move(*parsed);
        std::string().swap(text);
    }
    if (!envelope.is_object()) return bad_file(fmt::format("invalid type: {}, expected an object", database::json_fields::describe(envelope)));
    auto manifest_member = envelope.find("manifest");
    if (manifest_member == envelope.end()) return bad_file("missing field `manifest`");
    auto manifest = manifest_from_json(*manifest_member);
    if (!manifest) return bad_file(manifest.error().display());
    manifest->id = id;
    auto assets = envelope.find("assets");
    if (assets != envelope.end()) {
        if (!assets->is_object()) return bad_file(fmt::format("invalid type: {}, expected a map at `assets`", database::json_fields::describe(*assets)));
        for (const auto& [name, value] : assets->items())
            if (!value.is_string()) return bad_file(fmt::format("invalid type: {}, expected a string at `assets.{}`", database::json_fields::describe(value), name));
        for (auto& [name, value] : assets->items()) {
            auto& url = value.get_ref<std::string&>();
            TRY(write_asset(folder, name, url));
            std::string().swap(url);  // the encoded form is not needed once written
        }
    }
    return write_manifest(folder, *manifest);
}

// The pack file in one pass of the strict scan: each picture is written as soon as its data URL
// is read, and the manifest is built from the scan's events, so no document holds the pictures.
// Whatever the scan does not settle (invalid or deep text, a repeated key, a member of another
// type, a number the parser would refuse) goes to the parser, whose messages the import answers.
struct PackPicker {
    enum class Slot { None, Top, Manifest, Assets, Asset };
    static constexpr bool kCheckUtf8 = true;

    const fs::path& folder;
    std::optional<nlohmann::json> manifest;
    bool to_parser = false;
    // The first picture that failed: its message counts only once the whole text is known good.
    std::optional<AppError> asset_error;
    std::vector<std::set<std::string, std::less<>>> keys;  // of each open object
    std::vector<nlohmann::json*> open;                     // the manifest's open containers
    std::string key, asset_name, string_value;
    nlohmann::json number_value;

    bool member(Slot object, std::string_view k, Slot& child, unsigned&) {
        if (!keys.back().emplace(k).second) return false;
        if (object == Slot::Top) {
            if (k == "manifest") child = Slot::Manifest;
            else if (k == "assets") child = Slot::Assets;
        } else if (object == Slot::Manifest) {
            child = Slot::Manifest;
            key = k;
        } else if (object == Slot::Assets) {
            child = Slot::Asset;
            asset_name = k;
        }
        return true;
    }
    Slot element(Slot array, bool) { return array == Slot::Manifest ? Slot::Manifest : Slot::None; }
    std::string* text(Slot s) { return s == Slot::Manifest || s == Slot::Asset ? &string_value : nullptr; }
    void count(Slot, std::uint64_t) {}
    void number(Slot, std::string_view t) {
        try {
            number_value = core::parse_json_or_throw(t);
        } catch (const nlohmann::json::exception&) {
            to_parser = true;  // out of range for the parser
        }
    }
    void begin(Slot s, core::JsonKind kind) {
        if (kind == core::JsonKind::Object) keys.emplace_back();
        if (s == Slot::Manifest) add(kind == core::JsonKind::Object ? nlohmann::json::object() : nlohmann::json::array(), true);
        else if (s == Slot::Asset || (s == Slot::Assets && kind != core::JsonKind::Object)) to_parser = true;
    }
    void end(Slot s, core::JsonKind kind) {
        if (kind == core::JsonKind::Object) keys.pop_back();
        if (s == Slot::Manifest) open.pop_back();
    }
    void scalar(Slot s, core::JsonKind kind) {
        if (s == Slot::Manifest) add(value_of(kind), false);
        else if (s == Slot::Assets || (s == Slot::Asset && kind != core::JsonKind::String)) to_parser = true;
        else if (s == Slot::Asset && !to_parser && !asset_error) {
            if (auto written = write_asset(folder, asset_name, string_value); !written) asset_error = written.error();
        }
    }

    nlohmann::json value_of(core::JsonKind kind) {
        switch (kind) {
            case core::JsonKind::String: return std::move(string_value);
            case core::JsonKind::Number: return std::move(number_value);
            case core::JsonKind::True: return true;
            case core::JsonKind::False: return false;
            default: return nullptr;
        }
    }
    void add(nlohmann::json value, bool container) {
        nlohmann::json* placed;
        if (open.empty()) {
            placed = &manifest.emplace(std::move(value));
        } else if (open.back()->is_object()) {
            placed = &((*open.back())[key] = std::move(value));
        } else {
            open.back()->push_back(std::move(value));
            placed = &open.back()->back();
        }
        if (container) open.push_back(placed);
    }
};

Result<void> empty_folder(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) fs::remove_all(it->path(), ec);
    if (ec) return std::unexpected(AppError::io(ec.message()));
    return {};
}

}  // namespace

Result<void> fill_from_pack_file(const fs::path& src, const fs::path& folder, const std::string& id) {
    std::error_code ec;
    if (const auto size = fs::file_size(src, ec); !ec && size > limits::kMaxPackFileBytes)
        return std::unexpected(AppError::custom(core::say("pet_pack.too_large", "角色包总体积超过 20MB")));
    auto text = core::read_file(src);
    if (!text) return std::unexpected(AppError::io(text.error().message()));
    PackPicker picker{folder};
    if (core::scan_json(*text, picker) == core::JsonScan::Picked && !picker.to_parser && picker.manifest) {
        if (auto manifest = manifest_from_json(*picker.manifest)) {
            if (picker.asset_error) return std::unexpected(std::move(*picker.asset_error));
            manifest->id = id;
            return write_manifest(folder, *manifest);
        }
    }
    // The parser reads it again, into a folder without what the scan wrote.
    TRY(empty_folder(folder));
    return fill_with_parser(std::move(*text), folder, id);
}

}  // namespace tarnlex::pet_pack
