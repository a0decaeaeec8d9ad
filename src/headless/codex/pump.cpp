/*
 * Turns a stream of client events into numbered batches for a slower consumer. Coalescer takes
 * events through handle: deltas gather in open chunks, flush turns those into pending items, and
 * deliver tries to send the whole pending list as one batch. run_pump drives these steps in a
 * loop, holds the flush deadline and drains what is left once the event queue has closed. The
 * Coalescer belongs to that one thread; settings and counts cross threads through PumpSettings and
 * SharedPumpStats, which copy under their own mutex.
 */
#include "headless/codex/pump.h"

#include <algorithm>
#include <deque>
#include <fmt/format.h>
#include <thread>

#include "core/log.h"
#include "core/text.h"

namespace tarnlex::headless::codex {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kPumpLog = "codex_appserver::pump";

// Returns a pointer into params, so it is valid only while that JSON value lives unchanged. A
// missing key and a value that is not a string both give nullptr.
const std::string* string_member(const json& params, const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

constexpr auto fields_of(const DeltaChunk*) {
    using D = DeltaChunk;
    using core::field;
    return std::tuple{field("threadId", &D::thread_id), field("itemId", &D::item_id),
                      field("turnId", &D::turn_id),     field("kind", &D::kind),
                      field("index", &D::index),        field("text", &D::text),
                      field("droppedChars", &D::dropped_chars), field("droppedLines", &D::dropped_lines)};
}

nlohmann::ordered_json DeltaChunk::to_json() const { return core::record_json(*this); }

void PumpSettings::set_level(int level) {
    std::lock_guard lock(mu_);
    // An unchanged level leaves the generation alone, which spares the pump a needless
    // reconfigure.
    if (level == level_) return;
    level_ = level;
    ++generation_;
}

int PumpSettings::level() const {
    std::lock_guard lock(mu_);
    return level_;
}

// The three values are copied under one lock, so the config and level belong to the generation
// returned with them.
PumpSettings::Snapshot PumpSettings::snapshot() const {
    std::lock_guard lock(mu_);
    return {config_, level_, generation_};
}

std::uint64_t PumpSettings::generation() const {
    std::lock_guard lock(mu_);
    return generation_;
}

void SharedPumpStats::publish(const PumpStats& stats) {
    std::lock_guard lock(mu_);
    stats_ = stats;
}

PumpStats SharedPumpStats::read() const {
    std::lock_guard lock(mu_);
    return stats_;
}

// Adds the text line by line at the end, then cuts from the front, first by line count and then by
// characters, so what remains is the newest tail. Whatever is cut is counted in the chunk.
void Coalescer::append(OpenChunk& open, std::string_view delta, std::uint64_t deltas, bool line_limited) {
    const std::size_t limit = config_.max_chars[static_cast<std::size_t>(std::clamp(level_, 0, 2))];
    DeltaChunk& c = open.chunk;
    if (limit == 0) {
        // Each delta counts as a line at least.
        c.dropped_chars += core::utf8_length(delta);
        // With a limit of 0 the text is counted and not stored: one delta "a\nb" adds 3 characters
        // and 1 + 1 = 2 lines. Text gathered earlier under another level stays in the chunk.
        c.dropped_lines += static_cast<std::uint64_t>(std::count(delta.begin(), delta.end(), '\n')) + deltas;
        return;
    }
    while (!delta.empty()) {
        const auto nl = delta.find('\n');
        // The segment keeps its newline, because the ending is what later tells a finished line
        // from one still growing.
        const std::string_view segment = delta.substr(0, nl == std::string_view::npos ? delta.size() : nl + 1);
        delta.remove_prefix(segment.size());
        const std::size_t chars = core::utf8_length(segment);
        // A new line starts when no live line is left or the last one is finished; otherwise the
        // segment continues it. "ab" followed by "c\nd" is held as "abc\n" and "d".
        if (open.lines.size() == open.first || open.lines.back().text.ends_with('\n')) open.lines.push_back({std::string(segment), chars});
        else {
            open.lines.back().text.append(segment);
            open.lines.back().chars += chars;
        }
        open.chars += chars;
    }
    // At least one line is kept even if max_lines is 0. Kinds without a line limit get the largest
    // size_t, which the count cannot exceed.
    const std::size_t line_limit = line_limited ? std::max<std::size_t>(config_.max_lines, 1) : static_cast<std::size_t>(-1);
    while (open.lines.size() - open.first > line_limit) {
        // Advancing first instead of erasing avoids moving the remaining lines for each cut. Code
        // that reads lines must therefore start at first.
        const Line& gone = open.lines[open.first++];
        c.dropped_chars += gone.chars;
        c.dropped_lines += 1;
        open.chars -= gone.chars;
    }
    // This cannot run out of lines: limit is above 0 here, so a single remaining line has more
    // characters than the excess and is cut, not removed. With limit 10 and lines of 6, 5 and 4
    // characters the excess is 5, and the first line keeps its last character.
    while (open.chars > limit) {
        const std::size_t excess = open.chars - limit;
        Line& head = open.lines[open.first];
        if (head.chars <= excess) {
            c.dropped_chars += head.chars;
            c.dropped_lines += head.text.ends_with('\n') ? 1 : 0;
            open.chars -= head.chars;
            ++open.first;
        } else {
            // The excess is in characters while erase takes bytes, so the byte size of the prefix
            // is used and no character is split.
            head.text.erase(0, core::utf8_prefix(head.text, excess).size());
            head.chars -= excess;
            open.chars = limit;
            c.dropped_chars += excess;
            break;
        }
    }
    // Lines already cut are released once they are the larger part.
    if (open.first > 64 && open.first * 2 > open.lines.size()) {
        // With 65 cut lines this runs at 129 stored lines but not yet at 130. Erasing rarely keeps
        // the cost per appended line low.
        open.lines.erase(open.lines.begin(), open.lines.begin() + static_cast<std::ptrdiff_t>(open.first));
        open.first = 0;
    }
}

// Joins the deltas to the open chunk with the same kind, index, item and thread, or opens one. The
// turn id is not compared, so a chunk keeps the one it was opened with.
void Coalescer::merge(const DeltaMethod& method, const DeltaFields& fields) {
    stats_.deltas_in += fields.count;
    std::string_view text = fields.text;
    std::uint64_t count = fields.count;
    for (;;) {
        // This points into open_, and a flush clears that vector, so the search is repeated on
        // every round.
        OpenChunk* open = nullptr;
        for (auto it = open_.rbegin(); it != open_.rend(); ++it)
            if (it->chunk.kind == method.kind && it->chunk.index == fields.index && it->chunk.item_id == fields.item_id &&
                it->chunk.thread_id == fields.thread_id) {
                open = &*it;
                break;
            }
        const bool opened = !open;
        if (opened) {
            OpenChunk fresh;
            fresh.chunk.kind = method.kind;
            fresh.chunk.thread_id = fields.thread_id;
            fresh.chunk.item_id = fields.item_id;
            fresh.chunk.index = fields.index;
            fresh.chunk.turn_id = fields.turn_id;
            open_.push_back(std::move(fresh));
            open = &open_.back();
        }
        if (opened && count > 1 && open_.size() > config_.max_open_chunks) {
            // The first of the joined deltas alone overfills the table: its chunk closes with it,
            // and the others open the next one, as they would have one by one.
            const std::string_view first = text.substr(0, fields.first_bytes);
            append(*open, first, 1, method.line_limited);
            // The flush empties the table, and count falls by one on each such round, so the loop
            // ends. With a limit of 64, a 65th chunk opened by 3 joined deltas leaves with the
            // first, and the other 2 open a new chunk.
            flush();
            text.remove_prefix(first.size());
            --count;
            continue;
        }
        append(*open, text, count, method.line_limited);
        // The whole table is flushed, not just its oldest chunk, which keeps the chunks in their
        // opening order.
        if (open_.size() > config_.max_open_chunks) flush();
        return;
    }
}

void Coalescer::handle(ClientEvent&& event) {
    if (event.kind == ClientEvent::Kind::Notification) {
        if (const DeltaMethod* d = delta_method(event.method)) {
            // A delta may arrive already taken apart. Otherwise its fields are read from params
            // below.
            if (event.delta) return merge(*d, *event.delta);
            const json* params = event.params && event.params->is_object() ? &*event.params : nullptr;
            const std::string* thread = params ? string_member(*params, "threadId") : nullptr;
            const std::string* item = params ? string_member(*params, "itemId") : nullptr;
            const std::string* delta = params ? string_member(*params, "delta") : nullptr;
            if (thread && item && delta) {
                DeltaFields fields{*thread, *item, *delta, std::nullopt, std::nullopt};
                if (const std::string* turn = string_member(*params, "turnId")) fields.turn_id = *turn;
                // A negative or non-integer index is left unset, and the delta is still merged.
                if (d->index_key)
                    if (auto it = params->find(d->index_key); it != params->end() && it->is_number_integer() &&
                                                               (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
                        fields.index = it->get<std::uint64_t>();
                return merge(*d, fields);
            }
            // The event is not lost: it falls through and is passed on unmerged.
            core::log::debug(kPumpLog, "codex pump: {} 的 params 形状对不上，改走直通", event.method);
        }
    }
    ++stats_.passthrough_in;
    // Flushing first puts earlier deltas ahead of this event. Later deltas of the same item open a
    // new chunk behind it.
    flush();
    push_pending(PumpItem(std::move(event)));
}

void Coalescer::flush() {
    for (auto& open : open_) {
        DeltaChunk& c = open.chunk;
        for (std::size_t i = open.first; i < open.lines.size(); ++i) c.text += open.lines[i].text;
        // A chunk with neither text nor loss is skipped, as after an empty delta at level 0. At a
        // limit of 0 the same delta counts one dropped line, so its chunk goes out.
        if (c.text.empty() && c.dropped_chars == 0 && c.dropped_lines == 0) continue;
        ++stats_.chunks_out;
        // Losses reach the totals here and not in append, so the totals cover chunks that have
        // been closed.
        stats_.dropped_chars += c.dropped_chars;
        stats_.dropped_lines += c.dropped_lines;
        push_pending(PumpItem(std::move(c)));
    }
    open_.clear();
}

// Keeps pending_ within max_pending by giving up the oldest delta chunks first. Other events are
// dropped, also oldest first, only when removing chunks was not enough.
void Coalescer::push_pending(PumpItem&& item) {
    pending_.push_back(std::move(item));
    if (pending_.size() <= config_.max_pending) return;
    std::size_t excess = pending_.size() - config_.max_pending;
    std::uint64_t chunks = 0;
    std::vector<PumpItem> kept;
    kept.reserve(pending_.size());
    for (auto& it : pending_) {
        if (excess > 0 && std::holds_alternative<DeltaChunk>(it)) {
            --excess;
            ++chunks;
            continue;
        }
        kept.push_back(std::move(it));
    }
    pending_ = std::move(kept);
    stats_.dropped_chunks += chunks;
    if (pending_.size() > config_.max_pending) {
        const std::size_t n = pending_.size() - config_.max_pending;
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        stats_.dropped_passthrough += n;
        core::log::error(kPumpLog, "codex pump: 消费端卡死，丢弃 {} 条直通事件", n);
    }
}

// Sends everything pending as one batch. The sequence number advances only on success, so a full
// queue leaves no gap in the numbering.
Coalescer::Delivery Coalescer::deliver(BatchQueue& queue) {
    if (pending_.empty()) return Delivery::Nothing;
    PumpBatch batch{next_seq_, std::move(pending_)};
    // A moved-from vector has unspecified contents, so it is emptied explicitly.
    pending_.clear();
    switch (queue.try_send(batch)) {
    case BatchQueue::Send::Sent:
        ++next_seq_;
        ++stats_.batches_out;
        return Delivery::Delivered;
    case BatchQueue::Send::Full:
        // The items return to pending_ in their old order, and later ones are appended behind
        // them.
        pending_ = std::move(batch.items);
        return Delivery::Full;
    case BatchQueue::Send::Gone: break;
    }
    core::log::debug(kPumpLog, "codex pump: 消费端已 drop，驱动收工");
    return Delivery::Gone;
}

void run_pump(std::shared_ptr<EventQueue> events, std::shared_ptr<BatchQueue> batches, std::shared_ptr<PumpSettings> settings,
              std::shared_ptr<SharedPumpStats> stats) {
    core::log::debug(kPumpLog, "codex pump 驱动启动");
    auto snap = settings->snapshot();
    Coalescer pump(snap.config, snap.level);
    std::uint64_t seen_generation = snap.generation;
    // The flush deadline, when one runs.
    bool flushing = false;
    Clock::time_point flush_at{};
    constexpr auto kRetry = std::chrono::milliseconds(5);
    bool consumer_gone = false;
    std::deque<ClientEvent> arrived;
    for (;;) {
        // A settings change does not wake the loop. It is picked up on the next round, and the 5
        // second cap on the wait bounds the delay.
        if (settings->generation() != seen_generation) {
            snap = settings->snapshot();
            seen_generation = snap.generation;
            pump.reconfigure(snap.config, snap.level);
        }
        const auto now = Clock::now();
        Clock::time_point wake = now + std::chrono::seconds(5);
        // A flush time already reached still leaves a wait of 1 ms.
        if (flushing) wake = std::max(flush_at, now + std::chrono::milliseconds(1));
        // Items are still pending here after a full queue, so delivery is tried again within 5 ms.
        if (pump.has_pending()) wake = std::min(wake, now + kRetry);
        const auto got = events->receive_all(arrived, wake);
        if (got == EventQueue::Pop::Closed) break;
        for (auto& event : arrived) {
            pump.handle(std::move(event));
            // A passed-through event or a full table may have flushed the chunks, and then the
            // running deadline has nothing left to do.
            if (!pump.has_open_chunks()) flushing = false;
            else if (!flushing) {
                flushing = true;
                // The first delta sets the deadline and later ones do not move it, so a steady
                // stream still goes out, by default after 16 ms at level 0.
                flush_at = Clock::now() + pump.config().flush_interval[static_cast<std::size_t>(std::clamp(pump.level(), 0, 2))];
            }
        }
        arrived.clear();
        if (flushing && Clock::now() >= flush_at) {
            pump.flush();
            flushing = false;
        }
        // The deltas and chunks of a batch are counted before it can be seen: whoever saw it reads
        // counts that include it.
        stats->publish(pump.stats());
        // Delivery is tried on every round, so passed-through events do not wait for the flush
        // deadline.
        if (pump.deliver(*batches) == Coalescer::Delivery::Gone) {
            consumer_gone = true;
            break;
        }
        // The second publish adds the batch just sent to the visible counts.
        stats->publish(pump.stats());
    }
    if (!consumer_gone) {
        // After the event queue closes, the open chunks are flushed and sending is retried until
        // nothing is pending, the consumer has gone, or drain_wait runs out on a full queue.
        pump.flush();
        const auto give_up = Clock::now() + pump.config().drain_wait;
        for (;;) {
            const auto d = pump.deliver(*batches);
            if (d == Coalescer::Delivery::Nothing || d == Coalescer::Delivery::Gone) break;
            if (d == Coalescer::Delivery::Delivered) continue;
            if (Clock::now() >= give_up) {
                core::log::warn(kPumpLog, "codex pump: 消费端 {}s 内没取走批次，丢弃 {} 条待发项",
                                pump.config().drain_wait.count() / 1000, pump.pending_count());
                break;
            }
            std::this_thread::sleep_for(kRetry);
        }
    }
    // Both queues are told on either way out, so neither the sender of events nor the reader of
    // batches is left waiting for this thread.
    events->receiver_done();
    batches->close();
    const auto& s = pump.stats();
    stats->publish(s);
    core::log::debug(kPumpLog,
                     "codex pump 驱动退出（deltasIn={} passthroughIn={} chunksOut={} batchesOut={} droppedChars={} droppedLines={} "
                     "droppedChunks={} droppedPassthrough={}）",
                     s.deltas_in, s.passthrough_in, s.chunks_out, s.batches_out, s.dropped_chars, s.dropped_lines, s.dropped_chunks,
                     s.dropped_passthrough);
}

}  // namespace tarnlex::headless::codex
