#pragma once
// Texts made from the rows of one snapshot, kept to be given again while nothing they were made
// from can have changed. A kept text is good while the read connection's data version stands
// still (nothing at all was committed since), or, once it moved, while the database's change
// stamp stands where it stood before the text's snapshot began: then all that was committed since
// was uncounted on the main connection (sql::UncountedCommits, the writes no kept text reads).
// A write by another connection, of this process or another (raw SQL included), moves both.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "database/database.h"

namespace tarnlex::database {

// A text and the same text written as a JSON string (quotes included), for answers that carry it
// inside a JSON document.
struct KeptText {
    std::string text;
    std::string json_string;
};

class KeptTexts {
public:
    struct Look {
        // Given again: nothing it was made from can have changed.
        std::shared_ptr<const KeptText> kept;
        // Where a text made now in this snapshot is kept from; none: it is not kept.
        std::optional<SnapshotMark> mark;
    };
    // Inside a SharedRead of db, before anything else is made from its rows: the text kept under
    // `key` when it is still good, else the mark to keep one made now.
    Look look(Database& db, const std::string& key);
    // Keeps a text made after `mark` was taken, in the snapshot it stands for. A text or key past
    // the limits is not kept; past the store's room, every text is dropped first.
    void keep(const std::string& key, const SnapshotMark& mark, std::shared_ptr<const KeptText> text);

private:
    struct Entry {
        std::shared_ptr<const KeptText> text;
        std::int64_t version = 0;
        std::optional<ChangeStamp> stamp;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::size_t bytes_ = 0;
};

}  // namespace tarnlex::database
