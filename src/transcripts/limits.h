#pragma once
// Every size cap, step bound and time window of the transcript area, with why it is what it is.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::transcripts::limits {

// A /clear chain is walked at most this many steps back and this many hops forward; the only
// guard against a folder full of look-alike transcripts.
inline constexpr int kChainSteps = 20;
// Only the first messages of a transcript can be the /clear that opened it.
inline constexpr std::size_t kClearMessageWindow = 3;
// A successor's /clear marker sits in its first lines; more is never read.
inline constexpr std::size_t kSuccessorHeadLines = 5;
// A /clear successor starts between 5 s before and 120 s after its predecessor ended.
inline constexpr std::int64_t kClearWindowBeforeSeconds = -5;
inline constexpr std::int64_t kClearWindowAfterSeconds = 120;
// Tool results shown in the chat view are cut at this many characters.
inline constexpr std::size_t kToolResultMaxChars = 20000;
// Title records (custom title, AI title, summary) are looked for only in this tail of a transcript.
inline constexpr std::uint64_t kTitleTailBytes = 65536;
// The remote title probe moves at most this head of a transcript for the first prompt (and the
// tail above for the title records): a long transcript is never copied whole for a title.
inline constexpr std::size_t kTitleHeadBytes = 32 * 1024;
// The trust marker re-reads .claude.json and tries again this often when another writer changed it.
inline constexpr int kTrustWriteAttempts = 5;
// The thinking cleaner carries lines the CLI appends while it works over this many times
// before it gives up and leaves the transcript untouched.
inline constexpr int kCleanTailRounds = 8;
// The error-stream drain reads in blocks of this size.
inline constexpr std::size_t kStderrReadBlock = 8192;
// A transcript summary names the first ten user requests, each by its first line...
inline constexpr std::size_t kTopicCount = 10;
// Transcripts held open for viewers at once; one viewer holds one, the rest are left by reloads.
inline constexpr std::size_t kOpenTranscripts = 4;
// Messages answered for one page of a viewer: a few screens, so no answer grows with the transcript.
inline constexpr std::size_t kTranscriptPageMessages = 500;
// A prompt of the jump list is matched to its message by this many leading characters.
inline constexpr std::size_t kPromptMatchChars = 200;
// ...of at most this many characters, else cut to the shorter length and "...".
inline constexpr std::size_t kTopicChars = 120;
inline constexpr std::size_t kTopicCutChars = 117;
// Shell commands longer than this are scripts, not commands worth listing.
inline constexpr std::size_t kCommandBytes = 200;
// A summary keeps only the latest commands.
inline constexpr std::size_t kCommandsKept = 20;
// A search excerpt shows this much text on each side of the match.
inline constexpr std::size_t kSnippetContextBytes = 60;
// ...whose match is looked for in the text lower-cased this much at a time, up to the first.
inline constexpr std::size_t kSnippetFoldStretch = 4096;
// A content search without a limit stops at this many hits.
inline constexpr std::size_t kSearchDefaultResults = 50;
// ...and one reply holds at most this many, whatever the limit asked, so that a word on every
// line costs neither the core nor the page more than a page of hits; the page asks for the
// next ones after the last hit it has.
inline constexpr std::size_t kSearchReplyHits = 1000;
// A content search reads transcripts on a thread for each core it may run on but one (left to
// the window and the terminals), and on this many at most: past it, one page cache feeds no more.
inline constexpr unsigned kSearchThreads = 8;
// A transcript's summary for the search keeps about this many bits for each run of three bytes
// its texts hold (an absent run then finds its bit set one time in eight or so)...
inline constexpr std::size_t kTrigramBitsPerRun = 8;
// ...in 2^9 bits at least and 2^20 (128 KiB) at most: texts holding more runs than that are summed
// up as holding every run, since reading such a summary would cost a good part of the transcript.
inline constexpr unsigned kTrigramMinLog2Bits = 9;
inline constexpr unsigned kTrigramMaxLog2Bits = 20;
// A summary extended with the lines a transcript grew by is made again once more than a quarter
// of its bits are set.
inline constexpr std::size_t kTrigramCrowdedShare = 4;
// A summary stands for the bytes it was made of only when these many at each end of them are
// unchanged; a transcript rewritten in place other than by appending changes them.
inline constexpr std::size_t kSummaryCheckBytes = 4096;
// A transcript written this shortly before its summary was made may have changed again within its
// time stamp's granularity: the summary then serves only as one of the bytes it checked.
inline constexpr std::int64_t kSummaryRacyMarginNs = 2'000'000'000;
// The summaries held in memory, of about 1 KiB each for a transcript of everyday prose and up to
// 128 KiB for one full of code; past this they are read from their files each time.
inline constexpr std::size_t kSummaryBytesHeld = 16 * 1024 * 1024;
// The summaries are brought up to date this long after the application starts, when its own
// start's work is done, and then as often as this, so that a person's first search of a session
// passes over what they rule out; each round reads only transcripts that are new or changed.
inline constexpr std::chrono::seconds kSummaryRoundFirstDelay{60};
inline constexpr std::chrono::seconds kSummaryRoundPeriod{15 * 60};
// ...in blocks of this size, so a huge transcript never sits in memory whole.
inline constexpr std::size_t kSearchReadBlock = 4 * 1024 * 1024;
// A search finds the \u escapes that may spell its query by their first two hex digits (the high
// byte of the code unit), one pattern for each kind (two to a pass over a block), when there are
// at most this many kinds; else it stops at every \u escape: a pattern costs every block, and few
// hold many escapes.
inline constexpr std::size_t kSearchEscapeStarts = 4;

// The tracker log is cut back once it holds more lines than this ...
inline constexpr std::size_t kTrackerLogMaxLines = 8'000;
// ... to this many newest lines, so readers stay fast and the file small.
inline constexpr std::size_t kTrackerLogKeepLines = 3'000;
// The recorder holds the log lock for one append; a holder slower than this is stuck.
inline constexpr std::chrono::milliseconds kTrackerLockWait{5000};

}  // namespace tarnlex::transcripts::limits
