/*
 * Types the prompts and keys a phone sends into a local or remote terminal, or closes that
 * terminal. Handlers first parse the terminal id through acting(), whose result then writes the
 * audit rows and turns write errors into replies. Keys, interrupts and kills are finished within
 * the call. A prompt instead goes through ReadyWait, which passes from cold start to quiet to
 * settle on timers, then returns to the blocking pool for the paste and, after a short delay, for
 * Enter. All those waits go through PromptClock, whose real form uses TimedReceive for output.
 */
#include "phone/input.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"
#include "ipc/events.h"
#include "ipc/runtime.h"
#include "ipc/runtime_asio.h"
#include "phone/audit.h"
#include "phone/limits.h"
#include "phone/terminals.h"
#include "pty/pty_backend.h"
#include "ssh/remote_pty.h"

namespace tarnlex::phone {
namespace {

using std::chrono::milliseconds;
constexpr std::string_view kPromptLogTarget = "tarnlex_lib::remote::prompt";
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

struct NamedKey {
    std::string_view name, bytes;
};
// Names must be lower case, since the lookup lowers only the name it is given. The table's order
// is also the order listed in the error for an unknown key.
constexpr NamedKey kKeys[] = {{"enter", "\r"},      {"esc", "\x1b"},     {"up", "\x1b[A"}, {"down", "\x1b[B"}, {"right", "\x1b[C"},
                              {"left", "\x1b[D"}, {"y", "y"},          {"n", "n"},       {"tab", "\t"},      {"space", " "}};

http::ServerReply not_found() { return sorted_json(404, {{"error", "pty not found"}}); }

// The id alone picks the owner: from kRemoteIdBase upwards it is the remote manager, which takes
// the id less that base, so kRemoteIdBase + 3 is written to as 3. The errors for an absent owner
// contain "Unavailable" because Acting::failed() turns that word into a 404.
Fallible<void> write_to_pty(const GatewayServices& s, std::uint32_t id, const std::string& bytes) {
    if (id >= kRemoteIdBase) {
        if (!s.remote_terminals) return std::unexpected(std::string("Unavailable remote pty id"));
        return s.remote_terminals->write(id - kRemoteIdBase, bytes);
    }
    if (!s.terminals) return std::unexpected(std::string("Unavailable pid"));
    return s.terminals->write(id, bytes);
}

// How long ago the terminal was started; none when that cannot be had.
std::optional<milliseconds> age_of(const GatewayServices& s, std::uint32_t id) {
    if (id >= kRemoteIdBase) {
        if (!s.remote_terminals) return std::nullopt;
        auto handle = s.remote_terminals->get_handle(id - kRemoteIdBase);
        if (!handle) return std::nullopt;
        return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - (*handle)->started_at);
    }
    if (!s.terminals) return std::nullopt;
    auto age = s.terminals->idle_for(id);
    if (!age) return std::nullopt;
    return std::chrono::duration_cast<milliseconds>(*age);
}

// One request's context: the terminal, the client and its audit rows.
struct Acting {
    // A reference, so a copy of Acting kept for a later phase is usable only as long as the
    // request lives.
    const PhoneRequest& request;
    std::uint32_t id;
    std::string target;

    void audit(std::string_view action, std::string_view status, std::optional<std::string> detail) const {
        write_audit(request.ctx.services.db.get(), {request.ip, std::string(action), target, std::string(status), std::move(detail), std::nullopt});
    }
    // A failed write or kill: not found when the owner says "Unavailable" (or, with
    // `not_found_text`, "not found"), else 500 with its text.
    http::ServerReply failed(std::string_view action, const std::string& error, bool not_found_text = false,
                             std::string_view not_found_detail = "pty not found") const {
        // "Unavailable" is matched with its capital, "not found" in any case. So "Session Not
        // Found" gives a 404 when `not_found_text` is set and a 500 otherwise.
        const bool missing =
            error.find("Unavailable") != std::string::npos || (not_found_text && core::ascii_lower(error).find("not found") != std::string::npos);
        if (missing) {
            audit(action, "error", std::string(not_found_detail));
            return not_found();
        }
        audit(action, "error", error);
        return sorted_json(500, {{"error", error}});
    }
};

std::expected<Acting, http::ServerReply> acting(const PhoneRequest& request) {
    // at() throws when the route has no "id" parameter, so the handlers must be mounted on paths
    // that carry one.
    const std::string& raw = request.params.at("id");
    auto id = parse_terminal_id(raw);
    if (!id) return std::unexpected(http::ServerReply::text(400, fmt::format("Invalid URL: Cannot parse `{}` to a `u32`", raw)));
    return Acting{request, *id, std::to_string(*id)};
}

std::expected<bool, http::ServerReply> bool_member(const nlohmann::json& body, std::string_view key, bool fallback) {
    auto it = body.find(key);
    // Only an absent key takes the fallback; an explicit null is not a boolean and gets the 422.
    if (it == body.end()) return fallback;
    if (!it->is_boolean())
        return std::unexpected(http::ServerReply::text(
            422, fmt::format("Failed to deserialize the JSON body into the target type: invalid type: {}, expected a boolean for `{}`",
                             it->type_name(), key)));
    return it->get<bool>();
}

// Runs a phase after a wait on the blocking pool; what it throws is answered as the router would.
void on_pool(std::function<void(http::ServerReply)> answer, std::function<void()> phase) {
    // The phase runs after the handler has returned, so an exception here has no caller to reach;
    // without the catch the phone would get no answer.
    ipc::spawn_blocking([answer = std::move(answer), phase = std::move(phase)] {
        try {
            phase();
        } catch (const std::exception& e) {
            core::log::error(kPromptLogTarget, "[remote-prompt] 写入失败: {}", e.what());
            answer(http::ServerReply::json(500, {{"error", e.what()}}));
        }
    });
}

// Waits until the terminal is old enough and has been quiet for a while, within the budget, then
// runs `then`. Each step is a timer or a time-limited receive, so a waiting prompt holds no thread.
class ReadyWait : public std::enable_shared_from_this<ReadyWait> {
public:
    // `s` is kept by reference and must outlive the wait. The object has to be made by
    // make_shared, because each step captures shared_from_this() and those callbacks are all that
    // keeps it alive.
    ReadyWait(const GatewayServices& s, PromptClock clock, std::uint32_t id, std::function<void()> then)
        : services_(s), clock_(std::move(clock)), id_(id), then_(std::move(then)) {}

    void start() {
        // A terminal of age 1500 ms waits 2500 ms more, up to the 4000 ms floor. When the age is
        // unknown the floor is skipped.
        if (auto age = age_of(services_, id_); age && *age < limits::kPromptColdStart) {
            const auto wait = limits::kPromptColdStart - *age;
            core::log::info(kPromptLogTarget, "[remote-prompt] pty {} 冷启动地板等待 {}ms（age={}ms）", id_, wait.count(), age->count());
            clock_.sleep(wait, [self = shared_from_this()] { self->subscribe(); });
            return;
        }
        subscribe();
    }

private:
    milliseconds elapsed() const { return std::chrono::duration_cast<milliseconds>(clock_.now() - start_); }

    void subscribe() {
        auto sub = subscribe_terminal(services_, id_);
        // Without a subscription there is nothing to wait for, so the prompt is tried at once and
        // the write itself reports a terminal that is gone.
        if (!sub) return then_();
        sub_ = std::move(*sub);
        // The budget is counted from here, so the cold-start wait is not part of it: a new
        // terminal may take up to 4 s and then 15 s.
        start_ = clock_.now();
        listen();
    }

    void listen() {
        const auto spent = elapsed();
        if (spent >= limits::kPromptBudget) {
            core::log::warn(kPromptLogTarget, "[remote-prompt] pty {} 等 ready 超过 {}ms 强制发送", id_, limits::kPromptBudget.count());
            return settle();
        }
        // Each output starts a new quiet period, cut to what is left of the budget: with 14000 ms
        // spent it lasts 1000 ms instead of 2000.
        const auto quiet = std::min(limits::kPromptBudget - spent, limits::kPromptQuiet);
        clock_.receive(sub_, quiet, [self = shared_from_this(), quiet](pty::OutputSubscription::Received got) {
            // Only a block with nothing lost before it restarts the quiet wait. A time-out, a
            // closed terminal or lost output all go on to settle(), so a flood that overruns the
            // subscription does not prolong the listening.
            if (got.status == pty::OutputSubscription::Status::Block && got.lost_before == 0) {
                self->seen_ = true;
                return self->listen();
            }
            if (got.status == pty::OutputSubscription::Status::Timeout)
                core::log::debug(kPromptLogTarget, "[remote-prompt] pty {} idle 判定 ready（{}ms 空闲）", self->id_, quiet.count());
            self->settle();
        });
    }

    void settle() {
        const auto spent = elapsed();
        if (spent >= limits::kPromptBudget) return ready();
        // The settle is cut the same way: at 13000 ms spent it lasts 2000 ms, not 3000. With the
        // budget used up it is skipped above.
        clock_.sleep(std::min(limits::kPromptBudget - spent, limits::kPromptSettle), [self = shared_from_this()] { self->ready(); });
    }

    void ready() {
        if (seen_) core::log::info(kPromptLogTarget, "[remote-prompt] pty {} 等 CLI ready 耗时 {}ms", id_, elapsed().count());
        // The subscription is dropped before the prompt is written, as nothing reads its output
        // any more.
        sub_.reset();
        then_();
    }

    const GatewayServices& services_;
    PromptClock clock_;
    std::uint32_t id_;
    std::function<void()> then_;
    std::shared_ptr<pty::OutputSubscription> sub_;
    std::chrono::steady_clock::time_point start_;
    // Set once output has arrived during the wait; it decides only whether the waiting time is
    // logged.
    bool seen_ = false;
};

// One receive racing its time limit: the first of output, close or time-out answers, once.
class TimedReceive : public std::enable_shared_from_this<TimedReceive> {
public:
    using Received = pty::OutputSubscription::Received;
    TimedReceive(std::shared_ptr<pty::OutputSubscription> sub, std::function<void(Received)> then)
        : sub_(std::move(sub)), timer_(ipc::runtime_pool()), then_(std::move(then)) {}

    void start(milliseconds wait) {
        timer_.expires_after(wait);
        // This handler holds the only lasting strong reference, so the object lives until the
        // timer fires or is cancelled. A cancelled timer reports an error code and takes nothing.
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->take(true);
        });
        // The wake is stored in the subscription that this object owns, so a strong capture would
        // form a cycle and keep both alive.
        sub_->set_wake([weak = weak_from_this()] {
            // The wake runs on the terminal's sender: the taking is done elsewhere.
            boost::asio::post(ipc::runtime_pool(), [weak] {
                if (auto self = weak.lock()) self->take(false);
            });
        });
    }

private:
    void take(bool timed_out) {
        Received got;
        {
            // The timer and several wakes may arrive on different pool threads; the lock and
            // `done_` let one of them through to `then_`.
            std::lock_guard lock(mutex_);
            if (done_) return;
            // A zero wait only polls. It is done on a time-out too, so output that came just as
            // the limit passed is delivered and not reported as silence.
            got = sub_->recv(milliseconds(0));
            // A wake that finds nothing to take is ignored and the race goes on; only the timer
            // may end it with Timeout.
            if (got.status == pty::OutputSubscription::Status::Timeout && !timed_out) return;
            done_ = true;
        }
        sub_->set_wake([] {});
        timer_.cancel();
        // Called outside the lock, since the callback may start the next receive or run the whole
        // next step.
        then_(std::move(got));
    }

    std::shared_ptr<pty::OutputSubscription> sub_;
    boost::asio::steady_timer timer_;
    std::function<void(Received)> then_;
    std::mutex mutex_;
    bool done_ = false;
};

}  // namespace

PromptClock real_prompt_clock() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](milliseconds wait, std::function<void()> then) {
                auto timer = std::make_shared<boost::asio::steady_timer>(ipc::runtime_pool(), wait);
                // The handler owns its timer. If the timer were destroyed when this function
                // returns, the wait would be cancelled and `then` would never run.
                timer->async_wait([timer, then = std::move(then)](const boost::system::error_code& ec) {
                    if (!ec) then();
                });
            },
            [](std::shared_ptr<pty::OutputSubscription> sub, milliseconds wait, std::function<void(pty::OutputSubscription::Received)> then) {
                std::make_shared<TimedReceive>(std::move(sub), std::move(then))->start(wait);
            }};
}

std::optional<std::string> named_key_bytes(std::string_view name) {
    // Spaces and case are dropped before the comparison, which is then exact: " Enter " matches,
    // "ent" does not.
    const std::string wanted = core::ascii_lower(core::trim(name));
    for (const auto& key : kKeys)
        if (key.name == wanted) return std::string(key.bytes);
    return std::nullopt;
}

const std::vector<std::string>& named_key_list() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& key : kKeys) out.emplace_back(key.name);
        return out;
    }();
    return names;
}

std::string pasteable(std::string_view text) {
    constexpr std::string_view kCsi8 = "\xc2\x9b";  // U+009B, which some terminals take for ESC [
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        // The whole end marker is tested before the single ESC, or its "[201~" would stay behind
        // as text. As every other ESC is dropped below, the pieces around a removed marker cannot
        // join into a new one: ESC "[31m" leaves "[31m".
        if (text.starts_with(kPasteEnd)) {
            text.remove_prefix(kPasteEnd.size());
        } else if (text.starts_with(kCsi8)) {
            text.remove_prefix(kCsi8.size());
        } else {
            if (text.front() != '\x1b') out.push_back(text.front());
            text.remove_prefix(1);
        }
    }
    return out;
}

void write_prompt(const PhoneRequest& request, std::function<void(http::ServerReply)> answer) {
    auto act = acting(request);
    if (!act) return answer(act.error());
    auto body = json_body(request.http);
    if (!body) return answer(body.error());
    auto text = string_member(*body, "text");
    if (!text) return answer(text.error());
    auto newline = bool_member(*body, "append_newline", true);
    if (!newline) return answer(newline.error());
    const auto& s = request.ctx.services;
    const std::uint32_t id = act->id;
    // Empty text with a newline is allowed and just presses Enter after an empty paste; only the
    // request that would do nothing is refused.
    if (text->empty() && !*newline) {
        act->audit("write_prompt", "error", "text empty and append_newline=false");
        return answer(sorted_json(400, {{"error", "text empty and append_newline=false → 无操作"}}));
    }
    // The services may bring their own clock. It is copied, because the later phases still use it
    // after this function has returned.
    const PromptClock clock = s.prompt_clock ? *s.prompt_clock : real_prompt_clock();
    // The request outlives this call (the router holds it until the answer); the writes and the
    // audit rows go back to the blocking pool once the waits are over.
    auto finish = [&s, act = *act, id, text = std::move(*text), newline = *newline, clock, answer]() mutable {
        std::string paste;
        paste.reserve(text.size() + kPasteStart.size() + kPasteEnd.size());
        paste.append(kPasteStart).append(pasteable(text)).append(kPasteEnd);
        // On failure the paste phase answers and returns, so no Enter is sent after a paste that
        // did not arrive.
        if (auto wrote = write_to_pty(s, id, paste); !wrote) return answer(act.failed("write_prompt", wrote.error(), true));
        // `text` is moved away here, so the paste has to be built before this line.
        auto report = [&s, act, id, text = std::move(text), newline, answer]() {
            if (newline)
                if (auto wrote = write_to_pty(s, id, "\r"); !wrote) return answer(act.failed("write_prompt", wrote.error(), true, "pty not found (CR phase)"));
            // Counts the text as the phone sent it plus the Enter, not the markers or the bytes
            // pasteable() removed: "ls" with a newline reports 3, though 15 bytes reach the
            // terminal.
            const std::size_t written = text.size() + (newline ? 1 : 0);
            core::log::info(kPromptLogTarget, "[remote-prompt] pty {} 写入 {} 字节（append_newline={}）", id, written, newline);
            const std::string preview(core::utf8_prefix(text, limits::kPromptPreviewChars));
            const bool truncated = core::utf8_length(text) > limits::kPromptPreviewChars;
            act.audit("write_prompt", "ok", fmt::format("{} bytes; preview={}{}", written, preview, truncated ? "…" : ""));
            ipc::emit("remote:prompt-from-mobile", {{"pty_id", id}, {"text", preview}, {"truncated", truncated}});
            answer(sorted_json(200, {{"append_newline", newline}, {"bytes_written", written}, {"pty_id", id}}));
        };
        if (!newline) return report();
        // The delay's callback may come on a timer thread, so the Enter goes through the pool
        // again, where a write may block.
        clock.sleep(limits::kPromptEnterDelay, [answer, report = std::move(report)] { on_pool(answer, report); });
    };
    // Returns at once; the reply comes later through `answer`, which each phase carries along in
    // its own copy.
    std::make_shared<ReadyWait>(s, clock, id, [answer, finish = std::move(finish)] { on_pool(answer, finish); })->start();
}

http::ServerReply send_key(const PhoneRequest& request) {
    auto act = acting(request);
    if (!act) return act.error();
    auto body = json_body(request.http);
    if (!body) return body.error();
    auto key = string_member(*body, "key");
    if (!key) return key.error();
    auto bytes = named_key_bytes(*key);
    if (!bytes) {
        std::string names;
        for (const auto& name : named_key_list()) names += (names.empty() ? "" : " / ") + name;
        const std::string message = fmt::format("不支持的按键「{}」，可选：{}", *key, names);
        act->audit("send_key", "error", message);
        return sorted_json(400, {{"error", message}});
    }
    // Called without `not_found_text`, unlike the prompt's writes: here only "Unavailable" leads
    // to a 404.
    if (auto wrote = write_to_pty(request.ctx.services, act->id, *bytes); !wrote) return act->failed("send_key", wrote.error());
    core::log::info(kPromptLogTarget, "[remote] pty {} 收到按键 {}", act->id, *key);
    act->audit("send_key", "ok", *key);
    ipc::emit("remote:key-from-mobile", {{"key", *key}, {"pty_id", act->id}});
    // The key is echoed as it was sent, so " ESC " comes back with its spaces and capitals.
    return sorted_json(200, {{"key", *key}, {"ok", true}, {"pty_id", act->id}});
}

http::ServerReply interrupt_terminal(const PhoneRequest& request) {
    auto act = acting(request);
    if (!act) return act.error();
    // Dereferenced unchecked, so "esc" must stay in kKeys.
    if (auto wrote = write_to_pty(request.ctx.services, act->id, *named_key_bytes("esc")); !wrote)
        return act->failed("interrupt_pty", wrote.error());
    core::log::info(kPromptLogTarget, "[remote] pty {} 已发送 ESC（打断当前轮）", act->id);
    act->audit("interrupt_pty", "ok", "esc");
    return sorted_json(200, {{"action", "interrupt"}, {"ok", true}, {"pty_id", act->id}});
}

http::ServerReply kill_terminal(const PhoneRequest& request) {
    auto act = acting(request);
    if (!act) return act.error();
    const auto& s = request.ctx.services;
    if (act->id >= kRemoteIdBase) {
        // Closing a remote terminal that is already gone is not an error.
        if (s.remote_terminals) s.remote_terminals->close(act->id - kRemoteIdBase);
    } else {
        // An absent backend gets the same text as in write_to_pty, so failed() answers 404 for it
        // here too.
        Fallible<void> killed = s.terminals ? s.terminals->kill(act->id) : std::unexpected(std::string("Unavailable pid"));
        if (!killed) return act->failed("kill_pty", killed.error());
    }
    core::log::info(kPromptLogTarget, "[remote] pty {} 已 kill", act->id);
    act->audit("kill_pty", "ok", std::nullopt);
    return sorted_json(200, {{"action", "kill"}, {"ok", true}, {"pty_id", act->id}});
}

}  // namespace tarnlex::phone
