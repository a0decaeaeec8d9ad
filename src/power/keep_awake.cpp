/*
 * Tracks working sessions by id and keeps one system request for all of them. acquire() adds the
 * session and makes the request if none is in place; release() ends it when the last holder
 * leaves. One mutex guards the set and the handle together, so a request is held only while there
 * is a holder.
 */
#include "power/keep_awake.h"

#include "core/log.h"
#include "core/say.h"
#include "platform/sleep_inhibitor.h"

namespace tarnlex::power {
namespace {

constexpr std::string_view kKeepAwakeLogTarget = "tarnlex_lib::services::keepawake";

}  // namespace

KeepAwake::KeepAwake(MakeRequest make_request) : make_request_(std::move(make_request)) {}

Fallible<void> KeepAwake::acquire(const std::string& session_id) {
    std::lock_guard lock(mu_);
    bool was_empty = holders_.empty();
    holders_.insert(session_id);
    // A holder whose first request was refused left none in place: every later acquire tries
    // again rather than answer success with the system free to sleep.
    if (!was_empty && request_) {
        core::log::debug(kKeepAwakeLogTarget, "[keepawake] session={} joined holders (count={})", session_id, holders_.size());
        return {};
    }
    // Runs under mu_, so two sessions arriving together cannot both make a request; make_request_
    // must not call back into this object, as the mutex is not recursive. Example: A is refused, B
    // then acquires and succeeds, and that one handle covers both until both have left.
    auto request = make_request_();
    if (!request) {
        // The page goes on without it (the work matters more): the log keeps why.
        core::log::warn(kKeepAwakeLogTarget, "[keepawake] session={} 申请 wake lock 失败: {}", session_id, request.error());
        return std::unexpected(core::say("power.wake_lock_failed", "申请 wake lock 失败: {cause}", {request.error()}));
    }
    request_ = std::move(*request);
    core::log::info(kKeepAwakeLogTarget, "[keepawake] acquired by session={}", session_id);
    return {};
}

void KeepAwake::release(const std::string& session_id) {
    std::lock_guard lock(mu_);
    // Holders form a set: a session that acquired twice leaves with one release, and an unknown id
    // changes nothing.
    if (!holders_.erase(session_id)) return;
    if (holders_.empty()) {
        request_.reset();
        core::log::info(kKeepAwakeLogTarget, "[keepawake] released (last holder={})", session_id);
    } else {
        core::log::debug(kKeepAwakeLogTarget, "[keepawake] session={} left holders (remaining={})", session_id, holders_.size());
    }
}

void KeepAwake::release_all() {
    std::lock_guard lock(mu_);
    holders_.clear();
    request_.reset();
}

std::size_t KeepAwake::holders() const {
    std::lock_guard lock(mu_);
    return holders_.size();
}

bool KeepAwake::requested() const {
    std::lock_guard lock(mu_);
    return request_ != nullptr;
}

KeepAwake& keep_awake() {
    static KeepAwake instance([]() -> Fallible<std::shared_ptr<void>> {
        auto inhibitor = TRY(platform::SleepInhibitor::acquire("Tarnlex", "AI agent task in progress"));
        // shared_ptr<void> hides the type but keeps its deleter, so dropping the handle still
        // destroys the SleepInhibitor.
        return std::shared_ptr<void>(std::make_shared<platform::SleepInhibitor>(std::move(inhibitor)));
    });
    return instance;
}

}  // namespace tarnlex::power
