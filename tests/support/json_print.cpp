/*
 * Prints both JSON types through the same call; the indent of -1 keeps even nested documents on
 * one line.
 */
#include "support/json_print.h"

#include <nlohmann/json.hpp>
#include <ostream>

#include "core/json_utils.h"

namespace nlohmann {

void PrintTo(const json& value, std::ostream* os) {
    *os << tarnlex::core::dump_json(value, -1, tarnlex::core::JsonText::utf8_replaced);
}

void PrintTo(const ordered_json& value, std::ostream* os) {
    *os << tarnlex::core::dump_json(value, -1, tarnlex::core::JsonText::utf8_replaced);
}

}  // namespace nlohmann
