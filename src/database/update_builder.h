#pragma once
// Builds "UPDATE <table> SET a = ?1, b = ?2 WHERE <key> = ?3" from the fields a caller supplies.
// Column names come only from the fixed list given at construction; values are always bound.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "database/sqlite.h"

namespace tarnlex::database {

class UpdateBuilder {
public:
    using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

    // table and key_column are constants of the caller; allowed lists the settable columns.
    UpdateBuilder(std::string_view table, std::string_view key_column, std::initializer_list<std::string_view> allowed);

    // A fixed SQL expression without parameters (for example the current time); column checked.
    UpdateBuilder& set_expression(std::string_view column, std::string_view expression);
    UpdateBuilder& set(std::string_view column, Value value);

    // Runs the update for the row with that key; answers the number of changed rows. An update
    // without any assignment, or one naming a column outside the list, is refused before SQLite.
    Result<std::int64_t> run(sql::Connection& conn, std::string_view key) const;
    // The statement text run() would prepare, or the refusal.
    Result<std::string> sql() const;

private:
    std::string table_;
    std::string key_column_;
    std::vector<std::string_view> allowed_;
    std::vector<std::string> assignments_;
    std::vector<Value> values_;
    std::optional<std::string> rejected_;
};

}  // namespace tarnlex::database
