#pragma once
// Background copies of single files between this machine and a host over SFTP. Every copy goes
// to a part file of its own next to the target and replaces the target only once complete;
// each worker reports through progress events that end with exactly one final event.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ssh/pool.h"

namespace tarnlex::ssh::sftp {

inline constexpr std::string_view kProgressEvent = "sftp-transfer-progress";
inline constexpr std::string_view kTransferCancelled = "__TRANSFER_CANCELLED__";

struct TransferProgress {
    std::uint64_t id = 0;
    std::string kind;  // "download" | "upload"
    std::string name;
    std::uint64_t transferred = 0;
    std::uint64_t total = 0;
    std::string status;  // "running" | "done" | "cancelled" | "error"
    std::optional<std::string> error;
    std::string target;
};
nlohmann::ordered_json to_json(const TransferProgress& progress);

using ProgressSink = std::function<void(const TransferProgress&)>;

// The transfer ids and the set of ids asked to cancel. Shared by the commands and the workers.
class TransferRegistry {
public:
    // Ids start at 1, shared by downloads and uploads, never reused while the process lives.
    std::uint64_t next_id() { return counter_.fetch_add(1) + 1; }
    // Accepted for any id, also one that never existed or has ended.
    void cancel(std::uint64_t id);
    bool is_cancelled(std::uint64_t id) const;
    void finish(std::uint64_t id);

private:
    std::atomic<std::uint64_t> counter_{0};
    mutable std::mutex mu_;
    std::set<std::uint64_t> cancelled_;
};

struct TransferJob {
    std::uint64_t id = 0;
    std::string host_id;
    std::string source;
    std::string target;
    std::string name;
};

// Run to the end on the calling thread; everything they report goes to `sink`.
void download_worker(SshConnectionPool& pool, const ProgressSink& sink, TransferRegistry& registry,
                     const TransferJob& job);
void upload_worker(SshConnectionPool& pool, const ProgressSink& sink, TransferRegistry& registry, const TransferJob& job);

// The last non-empty segment split on "/" and "\" (the whole text when there is none).
std::string display_name(std::string_view path);
// Folder and name joined with one "/" after the folder's trailing separators.
std::string join_local(std::string_view dir, std::string_view name);
std::string join_remote(std::string_view dir, std::string_view name);
// The part file of one transfer: unique, so two copies to one target never share it.
std::string part_path(std::string_view target, std::uint64_t id);

}  // namespace tarnlex::ssh::sftp
