/*
 * Adds up the tokens and cost of one session from its transcript. session_usage_totals locates the
 * file, reads it line by line, drops repeated messages, prices each turn through claude_cost and
 * carries the latest model name forward to turns that name none. Prices and display names both
 * come from substring tests on the lowercased model id, so the order of those tests is part of
 * their meaning: a narrower pattern must precede a wider one that it contains. Nothing is kept
 * between calls.
 */
#include "providers/claude_code/usage_totals.h"

#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

#include "core/json_utils.h"
#include "core/text.h"
#include "transcripts/location.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::providers::claude_code {
namespace {

struct ClaudePriceRow {
    double input, output, cache_write, cache_read;  // per million tokens
};

bool usage_has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool usage_has_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    for (auto p : parts)
        if (usage_has(text, p)) return true;
    return false;
}

// Picks a row by family, then by version. An id that no test recognises, including "unknown", gets
// the last row, so a cost is produced for every model.
ClaudePriceRow claude_price_row(std::string_view model) {
    const std::string id = core::ascii_lower(model);
    if (usage_has_any(id, {"fable", "mythos"})) return usage_has_any(id, {"-5-1", "-5.1"}) ? ClaudePriceRow{10, 50, 12.5, 0.25} : ClaudePriceRow{10, 50, 12.5, 1.0};
    if (usage_has(id, "opus")) {
        // Ids of the listed versions leave here; an opus id that matches neither list falls to the
        // general opus row. "claude-opus-4-20250514" matches "opus-4-20" and costs 15 per million
        // input tokens, while "claude-opus-4-6" costs 5.
        if (usage_has_any(id, {"claude-3-opus", "opus-4-1", "opus-4.1", "opus-4-20", "opus-4.0"})) return {15, 75, 18.75, 1.5};
        if (usage_has_any(id, {"opus-5-5", "opus-5.5"})) return {4, 20, 5, 0.2};
        return {5, 25, 6.25, 0.5};
    }
    if (usage_has(id, "haiku")) return usage_has_any(id, {"4-5", "4.5"}) ? ClaudePriceRow{1, 5, 1.25, 0.1} : ClaudePriceRow{0.8, 4, 1, 0.08};
    // Needs the digit right after the family name: "claude-3-5-sonnet" does not contain "sonnet-5"
    // and gets the default row.
    if (usage_has(id, "sonnet-5")) return {2, 10, 2.5, 0.2};
    return {3, 15, 3.75, 0.3};
}

// Expects a lowercased id. The 5.5 test must stay ahead of the 5 test, because "opus-5-5" also
// contains "opus-5".
std::string opus_display_name(std::string_view id) {
    if (usage_has_any(id, {"opus-5-5", "opus-5.5"})) return "Claude Opus 5.5";
    if (usage_has_any(id, {"opus-5", "opus5"})) return "Claude Opus 5";
    for (std::string_view version : {"4.8", "4.7", "4.6", "4.5", "4.1"}) {
        // Builds the dashed spelling by position, "4.8" to "4-8", so each entry in the list must
        // be one digit, a dot and one digit.
        const std::string dashed{version[0], '-', version[2]};
        if (usage_has_any(id, {dashed, version})) return fmt::format("Claude Opus {}", version);
    }
    return "Claude Opus 4";
}

std::string sonnet_display_name(std::string_view id) {
    if (usage_has(id, "sonnet-5")) return "Claude Sonnet 5";
    // The version may stand before or after the family name: "claude-3-5-sonnet" matches through
    // "3-5" and "claude-sonnet-4-5" through "4-5".
    for (std::string_view version : {"4.6", "4.5", "3.7", "3.5"}) {
        const std::string dashed{version[0], '-', version[2]};
        if (usage_has_any(id, {dashed, version})) return fmt::format("Claude Sonnet {}", version);
    }
    return "Claude Sonnet 4";
}

// The pointer refers into the given object and is valid only as long as that object lives and is
// not changed.
const json* usage_member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* usage_string_at(const json& object, const char* outer, const char* inner) {
    const json* o = usage_member(object, outer);
    const json* v = o ? usage_member(*o, inner) : nullptr;
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// The transcript in a folder matching the encoded project name (equal, containing or contained),
// else in any other folder, each in listing order.
std::optional<fs::path> find_usage_transcript(const fs::path& projects, const std::string& project_path, const std::string& file) {
    const std::string encoded = transcripts::claude_sessions::encode_project_dir(project_path);
    std::error_code ec;
    fs::directory_iterator it(projects, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> others;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const bool candidate = name == encoded || usage_has(name, encoded) || usage_has(encoded, name);
        if (!candidate) {
            // Set aside and not tested yet, so that a matching folder later in the listing still
            // goes before an unrelated one.
            others.push_back(it->path());
            continue;
        }
        // This test may leave an error in ec when the file is absent; the increment resets ec
        // before the loop checks it again.
        if (fs::is_regular_file(it->path() / file, ec)) return it->path() / file;
    }
    for (const auto& folder : others)
        if (fs::is_regular_file(folder / file, ec)) return folder / file;
    return std::nullopt;
}

}  // namespace

double claude_cost(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens,
                   std::uint64_t cache_creation_tokens, std::uint64_t cache_read_tokens) {
    const ClaudePriceRow p = claude_price_row(model);
    const double input = static_cast<double>(input_tokens) * p.input / 1'000'000;
    const double output = static_cast<double>(output_tokens) * p.output / 1'000'000;
    const double write = static_cast<double>(cache_creation_tokens) * p.cache_write / 1'000'000;
    const double read = static_cast<double>(cache_read_tokens) * p.cache_read / 1'000'000;
    // Floating-point sums depend on their order, so regrouping the terms can change the last
    // digits.
    return ((output + input) + write) + read;
}

// Families are matched by substring, but "unknown" only as the whole id. An unrecognised model is
// returned as given, with its original case.
std::string model_display_name(std::string_view model) {
    const std::string id = core::ascii_lower(model);
    if (usage_has_any(id, {"fable", "mythos"}))
        return fmt::format("Claude {} {}", usage_has(id, "mythos") ? "Mythos" : "Fable",
                           usage_has_any(id, {"-5-1", "-5.1"}) ? "5.1" : "5");
    if (usage_has(id, "opus")) return opus_display_name(id);
    if (usage_has(id, "haiku")) {
        if (usage_has_any(id, {"4-5", "4.5"})) return "Claude Haiku 4.5";
        if (usage_has_any(id, {"3-5", "3.5"})) return "Claude Haiku 3.5";
        return "Claude Haiku";
    }
    if (usage_has(id, "sonnet")) return sonnet_display_name(id);
    if (id == "unknown") return "Unknown";
    return std::string(model);
}

// Never fails: a missing key, a negative or fractional number and a non-object all read as 0.
std::uint64_t json_u64_field(const json& object, std::string_view key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// Only an unresolved Claude folder is an error; a missing projects folder, an unsafe id and an
// absent or unreadable transcript all give none.
Result<std::optional<LiveSessionUsage>> session_usage_totals(const std::string& project_path,
                                                              const std::string& session_id) {
    const fs::path claude = TRY(core::as_result(transcripts::claude_sessions::existing_claude_dir()));
    const fs::path projects = claude / "projects";
    std::error_code ec;
    // An id that is no plain file name never reaches the file system.
    if (!fs::exists(projects, ec) || !transcripts::claude_sessions::is_safe_session_id(session_id)) return std::nullopt;
    const auto path = find_usage_transcript(projects, project_path, session_id + ".jsonl");
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;

    LiveSessionUsage usage;
    std::string model;
    std::unordered_set<std::string> seen;
    for (std::string line; std::getline(in, line);) {
        // A cheap text test that spares parsing most other lines. It also means that a model named
        // on a line without "usage" is not noticed.
        if (!usage_has(line, "\"usage\"")) continue;
        const json record = core::parse_json(line);
        if (!record.is_object()) continue;
        const std::string* message_id = usage_string_at(record, "message", "id");
        const json* request_id = usage_member(record, "requestId");
        // A message can be spread over several lines that repeat its usage, so the pair of message
        // id and request id counts once, at its first line. Without both ids a line cannot be
        // recognised as a repeat and is counted.
        if (message_id && request_id && request_id->is_string() &&
            !seen.insert(*message_id + ":" + request_id->get<std::string>()).second)
            continue;
        // The name stays in force for later lines that carry none. The "<synthetic>" marker does
        // not replace it, so the following turns keep the price of the real model.
        if (const std::string* m = usage_string_at(record, "message", "model"); m && !m->empty() && *m != "<synthetic>") model = *m;
        const json* message = usage_member(record, "message");
        const json* counts = message ? usage_member(*message, "usage") : nullptr;
        if (!counts) counts = usage_member(record, "usage");
        if (!counts) continue;
        TokenCounts turn{json_u64_field(*counts, "input_tokens"), json_u64_field(*counts, "output_tokens"),
                         json_u64_field(*counts, "cache_creation_input_tokens"), json_u64_field(*counts, "cache_read_input_tokens")};
        // Skipping empty turns keeps usage.turn at the last turn with tokens and leaves turn_count
        // unchanged.
        if (turn.input == 0 && turn.output == 0 && turn.cache_creation == 0 && turn.cache_read == 0) continue;
        turn.cost_usd = claude_cost(model.empty() ? "unknown" : model, turn.input, turn.output, turn.cache_creation, turn.cache_read);
        // The turn is overwritten while the session sums grow. Each turn is priced with the model
        // in force at that point, so a session that switches models adds up mixed rates.
        usage.turn = turn;
        usage.session.input += turn.input;
        usage.session.output += turn.output;
        usage.session.cache_creation += turn.cache_creation;
        usage.session.cache_read += turn.cache_read;
        usage.session.cost_usd += turn.cost_usd;
        ++usage.turn_count;
    }
    if (!model.empty()) usage.model = model;
    // Taken from the last counted turn, not from the session sums: 100 input, 50 output, 0 cache
    // write and 2,000 cache read tokens give 2,150.
    usage.context_tokens = usage.turn.input + usage.turn.output + usage.turn.cache_creation + usage.turn.cache_read;
    return usage;
}

}  // namespace tarnlex::providers::claude_code
