#pragma once
// The threads the application started or resumed on the Codex app-server: the table of at most
// 64 (a detached one evicted first, else the one seen longest ago), their visibility folded into
// the pump's pace, the session-identity override sent with a start or resume (retried once
// without it when the server refuses it), and the provider a resumed thread was recorded with.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "headless/codex/service.h"

namespace tarnlex::headless::codex {

inline constexpr std::size_t kMaxThreads = 64;

void register_thread(CodexAppServerService& svc, const std::string& thread_id);
// `thread.id` of a start or resume result, when it is a string.
std::optional<std::string> thread_id_of(const nlohmann::json& result);
void set_thread_override(CodexAppServerService& svc, const std::string& thread_id, const std::optional<ConfigOverride>& o);

// codex_thread_set_visibility / codex_thread_forget: the fold handed to the live pump after the
// state lock is released.
Fallible<void> set_thread_visibility(CodexAppServerService& svc, const std::string& thread_id, ThreadVisibility visibility);
Fallible<bool> forget_thread(CodexAppServerService& svc, const std::string& thread_id);

// Sends a start or resume, with the override merged when it merges; a JSON-RPC refusal of the
// override is retried once without it. The result, and whether the override went with it.
Fallible<std::pair<nlohmann::json, bool>> start_thread_request(CodexAppServerService& svc, const std::string& method,
                                                               const nlohmann::json& params,
                                                               const std::optional<ConfigOverride>& o,
                                                               std::chrono::milliseconds timeout);

// The provider a thread was recorded with, whether it still resolves in the Codex home's
// config.toml, and the provider to use instead.
struct ThreadProvider {
    std::string fallback = "openai";
    std::optional<std::string> recorded;
    bool recorded_resolvable = true;
};
ThreadProvider resolve_thread_provider(const std::filesystem::path& codex_home, const std::string& thread_id);

// codex_thread_start / codex_thread_resume.
Fallible<nlohmann::json> thread_start(CodexAppServerService& svc, const std::optional<nlohmann::json>& params,
                                      const std::optional<ConfigOverride>& o);
Fallible<nlohmann::json> thread_resume(CodexAppServerService& svc, const std::string& thread_id,
                                       const std::optional<nlohmann::json>& params, const std::optional<ConfigOverride>& o);

// codex_thread_read: `thread/read`'s answer with the thread's turns in `thread.turns`, listed
// apart (a paginated thread is read without them); a thread without a first message has none.
Fallible<nlohmann::json> read_thread(CodexAppServerService& svc, const std::string& thread_id);

// codex_thread_rollback: the newest `turns` turns of a thread dropped from its history. The
// app-server drops history by naming the oldest turn to go (`thread/revert`), so the turns are
// listed first; a thread with fewer drops them all. How many went; a thread without turns is a
// refusal that says there is nothing to roll back.
Fallible<std::uint32_t> roll_back_turns(CodexAppServerService& svc, const std::string& thread_id, std::uint32_t turns);

}  // namespace tarnlex::headless::codex
