#pragma once
// The notification pump between the client's events and the event loop: consecutive deltas of
// one item are merged into chunks whose text is cut to a tail of bounded size, every other event
// passes through in its place, and everything leaves in batches paced by how visible the Codex
// views are. Loss is counted, never silent.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record_json.h"
#include "headless/codex/channel.h"
#include "headless/codex/client.h"

namespace tarnlex::headless::codex {

struct DeltaChunk {
    ChunkKind kind = ChunkKind::AgentMessage;
    std::string thread_id;
    std::string item_id;
    std::optional<std::string> turn_id;
    std::optional<std::uint64_t> index;
    std::string text;
    std::uint64_t dropped_chars = 0;
    std::uint64_t dropped_lines = 0;
    nlohmann::ordered_json to_json() const;
};

using PumpItem = std::variant<DeltaChunk, ClientEvent>;

struct PumpBatch {
    std::uint64_t seq = 0;
    std::vector<PumpItem> items;
};
using BatchQueue = Channel<PumpBatch>;

struct PumpConfig {
    std::array<std::size_t, 3> max_chars{200'000, 2'000, 0};  // by level
    std::size_t max_lines = 2'000;                            // for the kinds with a line limit
    std::size_t max_open_chunks = 64;
    std::size_t batch_queue = 64;
    std::size_t max_pending = 4'096;
    std::array<std::chrono::milliseconds, 3> flush_interval{std::chrono::milliseconds(16), std::chrono::milliseconds(200),
                                                            std::chrono::milliseconds(1'000)};
    std::chrono::milliseconds drain_wait{5'000};
};

struct PumpStats {
    std::uint64_t deltas_in = 0, passthrough_in = 0, chunks_out = 0, batches_out = 0;
    std::uint64_t dropped_chars = 0, dropped_lines = 0, dropped_chunks = 0, dropped_passthrough = 0;
};
constexpr auto fields_of(const PumpStats*) {
    using R = PumpStats;
    return std::tuple{core::field("deltasIn", &R::deltas_in), core::field("passthroughIn", &R::passthrough_in),
                      core::field("chunksOut", &R::chunks_out), core::field("batchesOut", &R::batches_out),
                      core::field("droppedChars", &R::dropped_chars), core::field("droppedLines", &R::dropped_lines),
                      core::field("droppedChunks", &R::dropped_chunks),
                      core::field("droppedPassthrough", &R::dropped_passthrough)};
}

// The configuration and the pacing level, shared with the service; the pump re-reads them when
// the generation has moved.
class PumpSettings {
public:
    explicit PumpSettings(PumpConfig config = {}) : config_(std::move(config)) {}
    void set_level(int level);
    int level() const;
    struct Snapshot {
        PumpConfig config;
        int level = 0;
        std::uint64_t generation = 0;
    };
    Snapshot snapshot() const;
    std::uint64_t generation() const;

private:
    mutable std::mutex mu_;
    PumpConfig config_;
    int level_ = 0;
    std::uint64_t generation_ = 0;
};

class SharedPumpStats {
public:
    void publish(const PumpStats& stats);
    PumpStats read() const;

private:
    mutable std::mutex mu_;
    PumpStats stats_;
};

// The pump's state, driven by run_pump or step by step in tests.
class Coalescer {
public:
    explicit Coalescer(const PumpConfig& config, int level = 0) : config_(config), level_(level) {}
    void reconfigure(const PumpConfig& config, int level) {
        config_ = config;
        level_ = level;
    }
    // Takes one client event: a delta joins its chunk, anything else flushes and passes through.
    void handle(ClientEvent&& event);
    // The open chunks, in the order they were opened, become pending items.
    void flush();
    bool has_open_chunks() const { return !open_.empty(); }
    bool has_pending() const { return !pending_.empty(); }
    enum class Delivery { Delivered, Full, Gone, Nothing };
    Delivery deliver(BatchQueue& queue);
    std::size_t pending_count() const { return pending_.size(); }
    const PumpStats& stats() const { return stats_; }
    const PumpConfig& config() const { return config_; }
    int level() const { return level_; }

private:
    struct Line {
        std::string text;
        std::size_t chars = 0;
    };
    struct OpenChunk {
        DeltaChunk chunk;
        std::vector<Line> lines;  // every line but the last ends with "\n"
        std::size_t first = 0;    // lines before this one are gone
        std::size_t chars = 0;
    };
    // `deltas`: how many deltas the text joins.
    void append(OpenChunk& open, std::string_view delta, std::uint64_t deltas, bool line_limited);
    void merge(const DeltaMethod& method, const DeltaFields& fields);
    void push_pending(PumpItem&& item);

    PumpConfig config_;
    int level_ = 0;
    std::vector<OpenChunk> open_;
    std::vector<PumpItem> pending_;
    std::uint64_t next_seq_ = 0;
    PumpStats stats_;
};

// Runs the pump on the calling thread until the event queue has closed and the last items were
// delivered (at most drain_wait later), or the consumer has gone. Closes the batch queue.
void run_pump(std::shared_ptr<EventQueue> events, std::shared_ptr<BatchQueue> batches, std::shared_ptr<PumpSettings> settings,
              std::shared_ptr<SharedPumpStats> stats);

}  // namespace tarnlex::headless::codex
