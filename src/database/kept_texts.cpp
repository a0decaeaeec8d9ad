#include "database/kept_texts.h"

#include "database/limits.h"

namespace tarnlex::database {

namespace {

std::size_t size_of(const std::string& key, const KeptText& text) {
    return key.size() + text.text.size() + text.json_string.size();
}

}  // namespace

KeptTexts::Look KeptTexts::look(Database& db, const std::string& key) {
    auto mark = snapshot_mark(db);
    if (!mark) return {};
    std::shared_ptr<const KeptText> candidate;
    std::optional<ChangeStamp> stamp;
    {
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(key); it != entries_.end()) {
            if (it->second.version == mark->version) return {it->second.text, mark};
            candidate = it->second.text;
            stamp = it->second.stamp;
        }
    }
    // Something was committed since: good still if it was all uncounted. Observed after this
    // snapshot began, so the stamp covers all it holds; and kept as the last observed, so texts
    // made from later snapshots have a stamp from before them.
    const auto now = db.observe_changes();
    if (!candidate || !stamp || !now || *now != *stamp) return {nullptr, mark};
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.text != candidate) return {nullptr, mark};
    it->second.version = mark->version;
    return {candidate, mark};
}

void KeptTexts::keep(const std::string& key, const SnapshotMark& mark, std::shared_ptr<const KeptText> text) {
    if (!text || key.size() > limits::kKeptTextKeyBytes) return;
    const std::size_t size = size_of(key, *text);
    if (size > limits::kKeptTextBytes / 4) return;
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
        bytes_ -= size_of(it->first, *it->second.text);
        entries_.erase(it);
    }
    if (bytes_ + size > limits::kKeptTextBytes || entries_.size() >= limits::kKeptTexts) {
        entries_.clear();
        bytes_ = 0;
    }
    entries_.emplace(key, Entry{std::move(text), mark.version, mark.known_before});
    bytes_ += size;
}

}  // namespace tarnlex::database
