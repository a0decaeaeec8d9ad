/*
 * Keeps short facts in the `pet_memory` table and hands them out as records and JSON, with one
 * column list serving both the SQL rows and the JSON keys. Reads lock the read connection and
 * writes lock the main one, each lock living only for its own function or block, so neither is
 * held while the other is taken. Creating a memory runs through the other steps: trim, look for
 * equal content, insert, then find the new row again through the listing query.
 */
#include "pet_pack/memories.h"

#include "core/record_read.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "core/uuid.h"
#include "database/database.h"
#include "database/row_fields.h"

namespace tarnlex::pet_pack {

// The row and the JSON form, whose keys name the times in camel case.
constexpr auto fields_of(const PetMemory*) {
    using M = PetMemory;
    using database::sql::column;
    return std::tuple{column("id", &M::id), column("content", &M::content), column("source", &M::source),
                      column("pinned", &M::pinned), column("createdAt", &M::createdAt).from("created_at"),
                      column("updatedAt", &M::updatedAt).from("updated_at")};
}

namespace {

// The placeholder ?1 is bound only when content is given, so sql must contain it exactly in that
// case. A statement that yields no row counts as 0.
Result<std::int64_t> count_where(database::Database& db, std::string_view sql, const std::string* content) {
    auto guard = TRY(database::lock_read_conn(db.read()));
    auto stmt = TRY(guard->prepare(sql));
    if (content) TRY(stmt.bind(1, *content));
    if (!TRY(stmt.step())) return 0;
    return stmt.get_i64(0);
}

}  // namespace

core::RecordType record_type(const PetMemory*) { return core::record_type_of<PetMemory>("PetMemory"); }
nlohmann::ordered_json to_json(const PetMemory& m) { return core::record_json(m); }

constexpr auto fields_of(const CreatePetMemoryInput*) {
    using I = CreatePetMemoryInput;
    return std::tuple{core::field("content", &I::content), core::field("source", &I::source),
                      core::field("pinned", &I::pinned)};
}
constexpr std::string_view record_name(const CreatePetMemoryInput*) { return "CreatePetMemoryInput"; }

Result<CreatePetMemoryInput> create_pet_memory_input_from_json(const nlohmann::json& value) {
    return core::read_record<CreatePetMemoryInput>(value);
}

Result<std::vector<PetMemory>> query_memories(database::Database& db) {
    auto guard = TRY(database::lock_read_conn(db.read()));
    auto stmt = TRY(guard->prepare(database::sql::select<PetMemory>("FROM pet_memory ORDER BY pinned DESC, created_at DESC")));
    std::vector<PetMemory> out;
    while (TRY(stmt.step())) out.push_back(TRY(database::sql::read_row<PetMemory>(stmt)));
    return out;
}

Result<std::int64_t> count_memories(database::Database& db) { return count_where(db, "SELECT COUNT(*) FROM pet_memory", nullptr); }

Result<PetMemory> create_memory(database::Database& db, const CreatePetMemoryInput& input) {
    const std::string content = core::trim_unicode(input.content);
    // The test comes after trimming, so a text of nothing but white space is refused like an empty
    // one.
    if (content.empty()) return std::unexpected(AppError::invalid_input(core::say("pet_pack.memory_empty", "记忆内容不能为空")));
    // The count spares loading the whole table when the content is new. A match is returned as it
    // stands: the source and pinned of the input are not applied to it. Should the row be gone by
    // the time of the listing, the loop finds nothing and the insert below goes ahead.
    if (TRY(count_where(db, "SELECT COUNT(*) FROM pet_memory WHERE content = ?1", &content)) > 0) {
        for (auto& m : TRY(query_memories(db)))
            if (m.content == content) return std::move(m);
    }
    const std::string id = TRY(core::new_uuid_v4());
    {
        // The block gives up the main connection's lock before the listing below asks for the read
        // connection's.
        auto guard = TRY(database::lock_conn(db.main()));
        // The two times are not given here, so the table's definition supplies them; that is why
        // the row is read back rather than built from the input.
        TRY(guard->execute("INSERT INTO pet_memory (id, content, source, pinned) VALUES (?1, ?2, ?3, ?4)", id, content,
                           input.source.value_or("auto"), std::int64_t{input.pinned.value_or(false) ? 1 : 0}));
    }
    for (auto& m : TRY(query_memories(db)))
        if (m.id == id) return std::move(m);
    return std::unexpected(AppError::custom(core::say("pet_pack.memory_unsaved", "记忆创建后读取失败")));
}

Result<bool> delete_memory(database::Database& db, const std::string& id) {
    auto guard = TRY(database::lock_conn(db.main()));
    return TRY(guard->execute("DELETE FROM pet_memory WHERE id = ?1", id)) != 0;
}

Result<bool> set_memory_pinned(database::Database& db, const std::string& id, bool pinned) {
    auto guard = TRY(database::lock_conn(db.main()));
    // Setting the pin a memory already has still answers true and renews updated_at, since the
    // statement matches by id alone; false means no row has that id.
    return TRY(guard->execute("UPDATE pet_memory SET pinned = ?1, updated_at = datetime('now', 'localtime') WHERE id = ?2",
                              std::int64_t{pinned ? 1 : 0}, id)) != 0;
}

Result<std::int64_t> clear_memories(database::Database& db) {
    auto guard = TRY(database::lock_conn(db.main()));
    return guard->execute("DELETE FROM pet_memory");
}

}  // namespace tarnlex::pet_pack
