/*
 * Decides which instance slot the process runs in and takes the lock that goes with it.
 * select_instance first drops old slot records, then tries an explicit --instance, the slot
 * remembered for a supervised endpoint, the default slot, the lowest free automatic number, and
 * finally the overflow number without a lock. The lock is moved into the returned
 * InstanceSelection, so the slot stays taken for as long as the caller keeps that object or moves
 * its lock elsewhere.
 */
#include "startup/instance.h"

#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "core/file_logs.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "startup/env.h"
#include "startup/limits.h"

namespace fs = std::filesystem;

namespace tarnlex::startup {
namespace {

constexpr std::string_view kSlotPrefix = ".instance-slot-";
constexpr std::string_view kInstanceLogTarget = "tarnlex_lib";

// The whole text must be a decimal number: "12a", "-1", "+1" and 4294967296, which overflows, all
// give none.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// No number means the default instance.
fs::path lock_path(const fs::path& dir, std::optional<std::uint32_t> n) {
    return n ? dir / fmt::format("instance-{}.lock", *n) : dir / "default.lock";
}

std::optional<std::string> read_record(const fs::path& p) {
    auto text = core::read_file(p);
    if (!text) return std::nullopt;
    return core::trim(*text);
}

void write_record(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;  // a record that cannot be written only costs the slot on the next restart
}

InstanceSelection numbered(std::uint32_t n, std::optional<InstanceLock> lock) {
    InstanceSelection s;
    // lock_held has to be read before the lock is moved out. Without a lock, s.lock stays in its
    // default state and holds no descriptor.
    s.identity = {n, true, lock.has_value()};
    if (lock) s.lock = std::move(*lock);
    return s;
}

InstanceSelection as_default(InstanceLock lock) {
    InstanceSelection s;
    s.identity = {0, false, true};
    s.lock = std::move(lock);
    return s;
}

std::optional<InstanceSelection> first_free_numbered(const fs::path& dir) {
    // Taking the lock is itself the test for a free slot, so two processes starting together
    // cannot both get the same number.
    for (auto n = limits::kFirstAutoInstance; n <= limits::kLastAutoInstance; ++n)
        if (auto lock = InstanceLock::try_take(lock_path(dir, n))) return numbered(n, std::move(lock));
    return std::nullopt;
}

// Rule 2: a supervised restart gets the slot its endpoint had last.
std::optional<InstanceSelection> supervised_slot(const fs::path& dir, const InstanceEnv& env) {
    // A result of none is no error; select_instance then goes on with the ordinary order.
    if (!env.supervised || !env.endpoint_id) return std::nullopt;
    auto trimmed = core::trim(*env.endpoint_id);
    if (trimmed.empty()) return std::nullopt;
    // The id becomes part of a file name, so characters such as "/" must go: "ab/c:1" leads to the
    // record .instance-slot-abc1.
    auto id = sanitize_id(trimmed);
    if (id.empty()) return std::nullopt;
    const fs::path record = dir / (std::string(kSlotPrefix) + id);
    // The record holds "default" or a number. When that slot is taken or the text is neither,
    // control falls through to the choices below, which overwrite the record with the slot
    // actually obtained.
    if (auto text = read_record(record)) {
        if (*text == "default") {
            if (auto lock = InstanceLock::try_take(lock_path(dir, std::nullopt))) return as_default(std::move(*lock));
        } else if (auto m = parse_u32(*text)) {
            if (auto lock = InstanceLock::try_take(lock_path(dir, *m))) return numbered(*m, std::move(lock));
        }
    }
    if (auto lock = InstanceLock::try_take(lock_path(dir, std::nullopt))) {
        write_record(record, "default");
        return as_default(std::move(*lock));
    }
    if (auto s = first_free_numbered(dir)) {
        write_record(record, std::to_string(s->identity.number));
        return s;
    }
    return std::nullopt;
}

}  // namespace

InstanceEnv InstanceEnv::from_process() {
    // Presence alone counts as supervised, even with an empty value or "0".
    return {env_is_set("TARNLEX_SUPERVISED"), env_text("TARNLEX_PTY_HOST_ENDPOINT_ID")};
}

std::optional<std::uint32_t> parse_instance_arg(const std::vector<std::string>& args) {
    // The first --instance ends the search even when its value is unusable, so "--instance x
    // --instance=3" gives none.
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--instance") {
            if (i + 1 < args.size()) return parse_u32(args[i + 1]);
            return std::nullopt;
        }
        if (a.starts_with("--instance=")) return parse_u32(a.substr(std::string_view("--instance=").size()));
    }
    return std::nullopt;
}

std::size_t purge_stale_slot_records(const fs::path& data_dir) {
    std::error_code ec;
    fs::directory_iterator it(data_dir, ec);
    if (ec) return 0;
    const auto now = fs::file_time_type::clock::now();
    std::size_t removed = 0;
    for (const auto& entry : it) {
        if (!entry.path().filename().string().starts_with(kSlotPrefix)) continue;
        auto mtime = entry.last_write_time(ec);
        if (ec) continue;
        // The limit of 604800 seconds is 7 days, counted from the record's last write. Only
        // records really removed are counted; one whose time cannot be read is skipped.
        if (now - mtime > limits::kSlotRecordMaxAge && fs::remove(entry.path(), ec) && !ec) ++removed;
    }
    return removed;
}

Fallible<InstanceSelection> select_instance(const fs::path& data_dir, const std::vector<std::string>& args,
                                            const InstanceEnv& env) {
    // Runs before the choice, so an expired record is not followed any more.
    if (auto removed = purge_stale_slot_records(data_dir); removed > 0)
        core::startup_log(fmt::format("已回收 {} 个过期实例槽位记录", removed));

    InstanceSelection chosen;
    if (auto n = parse_instance_arg(args)) {
        // Instance 0 would take the default instance's port offset and collide with it.
        if (*n == 0)
            return std::unexpected(AppError::invalid_input(
                "--instance 0 不可用：编号 0 属于默认实例（端口会冲突），请使用 1 或更大的编号").display());
        auto lock = InstanceLock::try_take(lock_path(data_dir, *n));
        // Two processes on one instance would share its database and tool folders.
        if (!lock)
            return std::unexpected(fmt::format("实例 instance-{} 已在运行（{} 被占用），拒绝重复启动同一实例", *n,
                                               lock_path(data_dir, *n).string()));
        chosen = numbered(*n, std::move(lock));
    } else if (auto s = supervised_slot(data_dir, env)) {
        // Comes before the default slot, or a restarted endpoint would drift there whenever it
        // happened to be free.
        chosen = std::move(*s);
    } else if (auto lock = InstanceLock::try_take(lock_path(data_dir, std::nullopt))) {
        chosen = as_default(std::move(*lock));
    } else if (auto s = first_free_numbered(data_dir)) {
        chosen = std::move(*s);
    } else {
        // Every slot up to 99 is taken: the process becomes number 100 with lock_held false.
        chosen = numbered(limits::kOverflowInstance, std::nullopt);
    }

    if (chosen.identity.named) {
        auto line = fmt::format("多开实例模式: instance-{}", chosen.identity.number);
        core::startup_log(line);
        core::log::info(kInstanceLogTarget, "{}", line);
    } else {
        core::startup_log("默认实例模式");
        core::log::info(kInstanceLogTarget, "默认实例模式");
    }
    return chosen;
}

// Only builds the path and creates nothing: number 3 gives instance-3 below data_dir.
fs::path instance_dir(const fs::path& data_dir, const InstanceIdentity& id) {
    return id.named ? data_dir / fmt::format("instance-{}", id.number) : data_dir;
}

}  // namespace tarnlex::startup
