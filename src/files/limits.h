#pragma once
// Every size cap, count and time-out of the project file area.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::files::limits {

// A file head is read up to the caller's count, never more than this: a preview, not a load.
inline constexpr std::size_t kHeadDefaultBytes = 65536;
inline constexpr std::size_t kHeadMaxBytes = 1048576;
// A picture larger than this is not turned into a data URL: the page would hold it all.
inline constexpr std::uint64_t kDataUrlMaxBytes = 20971520;

// A listing's records are kept on its thread for the next listing up to this size (a folder of
// some 15,000 short names); a larger folder's are given back once it is listed.
inline constexpr std::size_t kListingScratchKeptBytes = 2097152;

// Project walks: folders deeper than this below the project are not read, and one search
// examines at most this many entries (source files for the symbol searches).
inline constexpr int kWalkMaxDepth = 12;
inline constexpr std::size_t kWalkMaxEntries = 50000;
// The symbol searches read source files on this many threads, this many files at a time; the
// hits are still handled in walk order.
inline constexpr std::size_t kSourceReadThreads = 4;
inline constexpr std::size_t kSourceReadBatch = 1024;
// Result counts: the default, and the cap a caller cannot pass.
inline constexpr std::size_t kFileSearchDefaultResults = 100;
inline constexpr std::size_t kFileSearchMaxResults = 500;
inline constexpr std::size_t kDefinitionDefaultResults = 50;
inline constexpr std::size_t kDefinitionMaxResults = 200;
inline constexpr std::size_t kReferenceDefaultResults = 200;
inline constexpr std::size_t kReferenceMaxResults = 500;
// A symbol longer than this is no identifier anyone searches for.
inline constexpr std::size_t kSymbolMaxBytes = 128;
// Snippets shown for a hit, in characters.
inline constexpr std::size_t kSnippetChars = 200;

// Thumbnails and icons: the requested edge is clamped to this range.
inline constexpr std::uint32_t kThumbnailMinEdge = 32;
inline constexpr std::uint32_t kThumbnailMaxEdge = 1024;
inline constexpr std::uint32_t kThumbnailDefaultEdge = 256;
inline constexpr std::uint32_t kIdeIconDefaultEdge = 64;

// Clipboard: deadlines of one command measured from its start, while the owner of the
// selection has not answered.
inline constexpr std::chrono::milliseconds kClipboardReadTextDeadline{300};
inline constexpr std::chrono::milliseconds kClipboardWriteTextDeadline{1300};
inline constexpr std::chrono::milliseconds kClipboardReadBackDeadline{150};
inline constexpr std::chrono::milliseconds kClipboardImageDeadline{2500};
// A text we wrote stands in for an unanswered read for paste this long after the write.
inline constexpr std::chrono::seconds kClipboardLastWrittenMaxAge{90};
// Raw RGBA pixels of one clipboard image, and the encoded or copied image file.
inline constexpr std::uint64_t kClipboardMaxRawBytes = 134217728;
inline constexpr std::uint64_t kClipboardMaxFileBytes = 20971520;

// URL previews: each of at most two requests as a whole, the redirects one follows, and the
// largest page read (declared or streamed).
inline constexpr std::chrono::milliseconds kPreviewTimeout{6000};
inline constexpr std::size_t kPreviewMaxBody = 8388608;
inline constexpr std::size_t kPreviewTitleChars = 200;
inline constexpr std::size_t kPreviewDescriptionChars = 300;
inline constexpr std::size_t kPreviewSiteNameChars = 100;
// A card's picture: enough for the large Open Graph images sites publish, small as a data URL.
inline constexpr std::size_t kPreviewImageMaxBytes = 2 * 1024 * 1024;

}  // namespace tarnlex::files::limits
