#pragma once
// The templates test code instantiates everywhere, compiled once (template_instances.cpp) rather
// than in every test file. Test code is built without optimisation, so nothing is inlined and each
// file that touched a JSON value or a string generated its own copy of every member it reached.
// Every test file sees these declarations through the test binaries' precompiled header; templates
// of a member (a `get<T>`, a constructor from T) are still made where they are used.
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

// What `parse` reads a `const char*` or `std::string_view` through, and a `std::string`.
#define TARNLEX_JSON_TEXT_INPUT nlohmann::detail::iterator_input_adapter<const char*>
#define TARNLEX_JSON_STRING_INPUT nlohmann::detail::iterator_input_adapter<std::string::const_iterator>

// The mutable iterator is left out: its converting members from the const one are ill-formed in
// the mutable specialisation, which only a use may instantiate.
#define TARNLEX_JSON_INSTANCES_OF(KIND, JSON)                                                  \
  KIND class nlohmann::detail::iter_impl<const JSON>;                                          \
  KIND class nlohmann::detail::serializer<JSON>;                                               \
  KIND class nlohmann::detail::json_ref<JSON>;                                                 \
  KIND class nlohmann::detail::json_sax_dom_parser<JSON>;                                      \
  KIND class nlohmann::detail::json_sax_dom_callback_parser<JSON>;                             \
  KIND class nlohmann::detail::lexer<JSON, TARNLEX_JSON_TEXT_INPUT>;                           \
  KIND class nlohmann::detail::parser<JSON, TARNLEX_JSON_TEXT_INPUT>;                          \
  KIND class nlohmann::detail::lexer<JSON, TARNLEX_JSON_STRING_INPUT>;                         \
  KIND class nlohmann::detail::parser<JSON, TARNLEX_JSON_STRING_INPUT>;                        \
  KIND class std::vector<JSON>;

// The standard library ships std::string compiled, but declares it so only up to C++17 (its
// C++20 members are not in the shared library); the definition here has them all.
#define TARNLEX_TEMPLATE_INSTANCES(KIND)                                                       \
  KIND class std::basic_string<char>;                                                          \
  KIND class std::vector<std::string>;                                                         \
  KIND class std::map<std::string, std::string>;                                               \
  KIND class std::optional<std::string>;                                                       \
  KIND class nlohmann::basic_json<>;                                                           \
  KIND class nlohmann::basic_json<nlohmann::ordered_map>;                                      \
  KIND class nlohmann::detail::output_string_adapter<char, std::string>;                       \
  KIND class std::map<std::string, nlohmann::json, std::less<>>;                               \
  KIND struct nlohmann::ordered_map<std::string, nlohmann::ordered_json>;                      \
  TARNLEX_JSON_INSTANCES_OF(KIND, nlohmann::json)                                              \
  TARNLEX_JSON_INSTANCES_OF(KIND, nlohmann::ordered_json)

TARNLEX_TEMPLATE_INSTANCES(extern template)
