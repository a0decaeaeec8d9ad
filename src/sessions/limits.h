#pragma once
// Every size cap and time limit of the session store, with why it is what it is.
#include <chrono>
#include <cstddef>

namespace tarnlex::sessions::limits {

// Title of an automatic summary: a first request longer than this is cut...
inline constexpr std::size_t kSummaryTitleChars = 50;
// ...to this many characters followed by "...".
inline constexpr std::size_t kSummaryTitleCutChars = 47;
// What one memory brings into a new session's system prompt: its title on one line and its
// text, each cut here, so a stored note cannot crowd out the prompt it joins.
inline constexpr std::size_t kPromptMemoryTitleChars = 120;
inline constexpr std::size_t kPromptMemoryChars = 4000;
// Commands listed under "## 关键命令" in an automatic summary.
inline constexpr std::size_t kSummaryCommands = 5;
// A headless summary run that is still going after this long is stuck, not thinking: its
// process group is killed so the command answers instead of waiting for ever.
inline constexpr std::chrono::minutes kAiMemoryRunLimit{30};
// `detect_claude` gives each candidate this long to print its version.
inline constexpr std::chrono::seconds kDetectClaudeTimeout{10};

}  // namespace tarnlex::sessions::limits
