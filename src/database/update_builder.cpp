/*
 * Collects column assignments, then renders and runs them as one UPDATE on the row with the given
 * key. Both setters check the column against the allowed list and remember a refusal, which sql()
 * reports later, so calls can be chained without checking each one.
 */
#include "database/update_builder.h"

#include <algorithm>

#include "core/say.h"

namespace tarnlex::database {

UpdateBuilder::UpdateBuilder(std::string_view table, std::string_view key_column,
                             std::initializer_list<std::string_view> allowed)
    : table_(table), key_column_(key_column), allowed_(allowed) {}

UpdateBuilder& UpdateBuilder::set_expression(std::string_view column, std::string_view expression) {
    if (std::find(allowed_.begin(), allowed_.end(), column) == allowed_.end()) {
        // A refusal is never cleared, so one bad column stops the whole update even when the other
        // assignments are fine.
        rejected_ = fmt::format("不允许更新的列: {}", column);
        return *this;
    }
    assignments_.push_back(fmt::format("{} = {}", column, expression));
    return *this;
}

UpdateBuilder& UpdateBuilder::set(std::string_view column, Value value) {
    if (std::find(allowed_.begin(), allowed_.end(), column) == allowed_.end()) {
        rejected_ = fmt::format("不允许更新的列: {}", column);
        return *this;
    }
    // The value is stored first so that the new size is its parameter number, counting from 1.
    // Expressions add no value and use up no number.
    values_.push_back(std::move(value));
    assignments_.push_back(fmt::format("{} = ?{}", column, values_.size()));
    return *this;
}

Result<std::string> UpdateBuilder::sql() const {
    if (rejected_) return std::unexpected(AppError::invalid_input(*rejected_));
    if (assignments_.empty()) return std::unexpected(AppError::invalid_input(core::say("database.nothing_to_update", "没有要更新的字段")));
    std::string joined;
    for (const auto& assignment : assignments_) {
        if (!joined.empty()) joined += ", ";
        joined += assignment;
    }
    // The key takes the number after the last value: two values and one expression give ?1, ?2 and
    // then ?3 for the key.
    return fmt::format("UPDATE {} SET {} WHERE {} = ?{}", table_, joined, key_column_, values_.size() + 1);
}

Result<std::int64_t> UpdateBuilder::run(sql::Connection& conn, std::string_view key) const {
    const std::string text = TRY(sql());
    auto stmt = TRY(conn.prepare(text));
    int index = 0;
    for (const auto& value : values_) {
        ++index;
        TRY(std::visit([&](const auto& v) { return stmt.bind(index, v); }, value));
    }
    TRY(stmt.bind(index + 1, key));
    TRY(stmt.run());
    return conn.changes();
}

}  // namespace tarnlex::database
