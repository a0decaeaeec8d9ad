/*
 * Builds the argument descriptors that command declarations use. Each function joins a key, a kind
 * text and a decoder through detail::required or detail::optional. Most kinds are fixed texts,
 * while the enum kinds are assembled from the list of variants.
 */
#include "ipc/params.h"

// The built-in kinds are made here once; each would otherwise stamp out its decoding function
// object in every file that declares commands.
namespace tarnlex::ipc::params {

// Both forms of a type use the same decoder, which yields the plain value. The std::optional
// around it comes from detail::optional, so a change to a decoder affects the required and the
// optional argument alike.
Arg<std::string> str(std::string key) { return detail::required<std::string>(std::move(key), "string", decode_string); }
Arg<std::optional<std::string>> opt_str(std::string key) { return detail::optional<std::string>(std::move(key), "string", decode_string); }
Arg<bool> boolean(std::string key) { return detail::required<bool>(std::move(key), "bool", decode_bool); }
Arg<std::optional<bool>> opt_bool(std::string key) { return detail::optional<bool>(std::move(key), "bool", decode_bool); }
// The type is named in the template arguments and again in two texts. The compiler does not
// compare the texts with the type, so keep all of them in step when adding a width.
Arg<std::uint16_t> u16(std::string key) { return detail::required<std::uint16_t>(std::move(key), "u16", detail::unsigned_of<std::uint16_t>("u16")); }
Arg<std::optional<std::uint16_t>> opt_u16(std::string key) { return detail::optional<std::uint16_t>(std::move(key), "u16", detail::unsigned_of<std::uint16_t>("u16")); }
Arg<std::uint32_t> u32(std::string key) { return detail::required<std::uint32_t>(std::move(key), "u32", detail::unsigned_of<std::uint32_t>("u32")); }
Arg<std::optional<std::uint32_t>> opt_u32(std::string key) { return detail::optional<std::uint32_t>(std::move(key), "u32", detail::unsigned_of<std::uint32_t>("u32")); }
Arg<std::uint64_t> u64(std::string key) { return detail::required<std::uint64_t>(std::move(key), "u64", detail::unsigned_of<std::uint64_t>("u64")); }
Arg<std::optional<std::uint64_t>> opt_u64(std::string key) { return detail::optional<std::uint64_t>(std::move(key), "u64", detail::unsigned_of<std::uint64_t>("u64")); }
// The width of std::size_t follows the platform, so the range this type can hold depends on the
// build, unlike that of the fixed-width kinds.
Arg<std::size_t> usize(std::string key) { return detail::required<std::size_t>(std::move(key), "usize", detail::unsigned_of<std::size_t>("usize")); }
Arg<std::optional<std::size_t>> opt_usize(std::string key) { return detail::optional<std::size_t>(std::move(key), "usize", detail::unsigned_of<std::size_t>("usize")); }
Arg<std::int64_t> i64(std::string key) { return detail::required<std::int64_t>(std::move(key), "i64", decode_i64); }
Arg<std::optional<std::int64_t>> opt_i64(std::string key) { return detail::optional<std::int64_t>(std::move(key), "i64", decode_i64); }
Arg<std::int32_t> i32(std::string key) { return detail::required<std::int32_t>(std::move(key), "i32", decode_i32); }
Arg<std::optional<std::int32_t>> opt_i32(std::string key) { return detail::optional<std::int32_t>(std::move(key), "i32", decode_i32); }
Arg<double> f64(std::string key) { return detail::required<double>(std::move(key), "f64", decode_f64); }
Arg<std::optional<double>> opt_f64(std::string key) { return detail::optional<double>(std::move(key), "f64", decode_f64); }
Arg<Strings> strs(std::string key) { return detail::required<Strings>(std::move(key), "string[]", decode_strings); }
Arg<std::optional<Strings>> opt_strs(std::string key) { return detail::optional<Strings>(std::move(key), "string[]", decode_strings); }
Arg<std::vector<std::uint32_t>> u32s(std::string key) { return detail::required<std::vector<std::uint32_t>>(std::move(key), "u32[]", decode_u32s); }
Arg<Values> values(std::string key) { return detail::required<Values>(std::move(key), "json[]", decode_values); }
Arg<std::optional<Values>> opt_values(std::string key) { return detail::optional<Values>(std::move(key), "json[]", decode_values); }
Arg<StringMap> str_map(std::string key) { return detail::required<StringMap>(std::move(key), "map", decode_string_map); }
Arg<BoolMap> bool_map(std::string key) { return detail::required<BoolMap>(std::move(key), "map:bool", decode_bool_map); }
// The decoder has no failure path: it returns a copy of whatever JSON value it is given, so
// checking the shape is left to the command.
Arg<nlohmann::json> json_value(std::string key) {
    return detail::required<nlohmann::json>(std::move(key), "json", [](const nlohmann::json& v) -> Fallible<nlohmann::json> { return v; });
}
Arg<std::optional<nlohmann::json>> opt_json(std::string key) {
    // The decoder's result is plain JSON and cannot express a missing argument; that case belongs
    // to detail::optional.
    return detail::optional<nlohmann::json>(std::move(key), "json", [](const nlohmann::json& v) -> Fallible<nlohmann::json> { return v; });
}
Arg<std::string> one_of(std::string key, std::vector<std::string> variants) {
    std::string kind = "enum:";
    // The separator goes before every variant but the first: "a" and "b" give "enum:a|b", and an
    // empty list leaves just "enum:".
    for (std::size_t i = 0; i < variants.size(); ++i) kind += (i ? "|" : "") + variants[i];
    // The variants are captured by value because the decoder is used after this function has
    // returned.
    return detail::required<std::string>(std::move(key), kind, [variants](const nlohmann::json& v) { return decode_variant(v, variants); });
}
Arg<std::optional<std::string>> opt_one_of(std::string key, std::vector<std::string> variants) {
    auto a = one_of(std::move(key), variants);
    // Skips the five characters of "enum:", so "enum:a|b" becomes "enum?:a|b". The prefix in
    // one_of and this 5 must change together.
    auto kind = "enum?:" + a.kind.substr(5);
    // Takes over the decoder made by one_of, so both forms accept the same variants. The kind is
    // assigned afterwards and replaces whatever detail::optional set.
    auto b = detail::optional<std::string>(a.key, "", std::move(a.decode));
    b.kind = std::move(kind);
    return b;
}

}  // namespace tarnlex::ipc::params
