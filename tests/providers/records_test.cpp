/*
 * Converts filled-in samples of the provider records to JSON and compares the results with
 * hand-written literals. Each case pairs a label and an expected string with two closures over the
 * same sample, one producing nlohmann's insertion-ordered type and one its key-sorted type. The
 * single test builds the table and walks it, so covering another record means adding a row. The
 * ordered result is compared as text, which makes key order count, while the plain result is
 * compared as a parsed value, where order plays no part.
 */
#include <gtest/gtest.h>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "providers/records.h"

using namespace tarnlex;
using namespace tarnlex::providers;

namespace {

// The record's own type is hidden behind the two std::function members, which is what lets one
// vector hold rows for a struct, an enum and nested records alike.
struct RecordCase {
    std::string name;
    std::function<nlohmann::ordered_json()> ordered;
    std::function<nlohmann::json()> plain;
    std::string expected;  // the ordered form, to the letter
};

// T is deduced from the sample, so a row names its record only once. The value is captured by copy
// in both closures, because the parameter is gone by the time the test loop calls them;
// std::function also needs the closure, and so T, to be copyable.
template <class T>
RecordCase record_case(std::string name, T value, std::string expected) {
    // Conversion is put off until the closure is called, and both closures start from the typed
    // record. Deriving the plain form from the ordered one would leave the record's conversion to
    // plain json untested.
    return {std::move(name), [value] { return nlohmann::ordered_json(value); },
            [value] { return nlohmann::json(value); }, std::move(expected)};
}

// Fields are set against their defaults where possible: the "tool without models" row shows
// is_enabled and search as true when untouched, so the false values here prove that the stored
// value is written. The version is left unset on purpose and has to come out as null.
ToolInfo sample_tool() {
    ToolInfo t;
    t.id = "pi";
    t.display_name = "Pi";
    t.executable = "pi";
    t.is_installed = true;
    t.is_enabled = false;
    t.capabilities.search = false;
    t.models = {{"m1", "Model 1", true}};
    t.default_model = "m1";
    t.project_config_filename = "AGENTS.md";
    return t;
}

}  // namespace

// The front-end and stored files read these keys by name and in this order; absent optionals are
// null, never left out; nested records, lists and maps keep their own forms.
TEST(RecordJson, EachRecordKeepsItsKeysOrderAndNulls) {
    // Shared by the "token usage" and "message with usage" rows, so the same numbers are checked
    // both at top level and nested. The third value is the absent one: cache_creation_tokens
    // becomes null while its neighbour cache_read_tokens stays 5.
    TokenUsage usage{10, 20, std::nullopt, 5, 0.25};
    const std::vector<RecordCase> cases = {
        record_case("capabilities", ProviderCapabilities{.token_stats = false, .resume_session = false},
                    R"({"session_history":true,"token_stats":false,"search":true,"export_markdown":true,)"
                    R"("export_html":true,"model_selection":true,"project_config":true,"mcp_support":true,)"
                    R"("resume_session":false})"),
        record_case("model", ModelInfo{"m", "M", false}, R"({"id":"m","name":"M","is_default":false})"),
        record_case("spawn mode", SpawnMode::WithPrompt, R"("with_prompt")"),
        record_case("spawn config, empty lists", SpawnConfig{"x", {}, {}, ""},
                    R"({"command":"x","args":[],"env":{},"cwd":""})"),
        record_case("spawn config, env sorted", SpawnConfig{"x", {"a"}, {{"Z", "1"}, {"A", "2"}}, "/"},
                    R"({"command":"x","args":["a"],"env":{"A":"2","Z":"1"},"cwd":"/"})"),
        record_case("token usage", usage,
                    R"({"input_tokens":10,"output_tokens":20,"cache_creation_tokens":null,)"
                    R"("cache_read_tokens":5,"cost_usd":0.25})"),
        record_case("session", CliSession{"s", "codex", "/p", std::nullopt, "c", "u", 3, "/f"},
                    R"({"id":"s","provider_id":"codex","project_path":"/p","title":null,"created_at":"c",)"
                    R"("updated_at":"u","message_count":3,"file_path":"/f"})"),
        record_case("message without usage", CliMessage{"user", "hi", "t", std::nullopt},
                    R"({"role":"user","content":"hi","timestamp":"t","token_usage":null})"),
        record_case("message with usage", CliMessage{"assistant", "ok", std::nullopt, usage},
                    R"({"role":"assistant","content":"ok","timestamp":null,"token_usage":{"input_tokens":10,)"
                    R"("output_tokens":20,"cache_creation_tokens":null,"cache_read_tokens":5,"cost_usd":0.25}})"),
        record_case("search result", ProviderSearchResult{"s", "pi", "/p", "T", "m", "ctx", std::nullopt},
                    R"({"session_id":"s","provider_id":"pi","project_path":"/p","title":"T","matched_text":"m",)"
                    R"("context":"ctx","timestamp":null})"),
        record_case("tool", sample_tool(),
                    R"({"id":"pi","display_name":"Pi","executable":"pi","version":null,"is_installed":true,)"
                    R"("is_enabled":false,"capabilities":{"session_history":true,"token_stats":true,)"
                    R"("search":false,"export_markdown":true,"export_html":true,"model_selection":true,)"
                    R"("project_config":true,"mcp_support":true,"resume_session":true},)"
                    R"("models":[{"id":"m1","name":"Model 1","is_default":true}],"default_model":"m1",)"
                    R"("project_config_filename":"AGENTS.md"})"),
        record_case("tool without models", ToolInfo{.id = "x", .version = "1"},
                    R"({"id":"x","display_name":"","executable":"","version":"1","is_installed":false,)"
                    R"("is_enabled":true,"capabilities":{"session_history":true,"token_stats":true,)"
                    R"("search":true,"export_markdown":true,"export_html":true,"model_selection":true,)"
                    R"("project_config":true,"mcp_support":true,"resume_session":true},"models":[],)"
                    R"("default_model":"","project_config_filename":null})"),
        record_case("detection", ToolDetectionResult{.id = "g", .install_hint = "npm i", .spawn_modes = {}},
                    R"({"id":"g","display_name":"","executable":"","version":null,"is_installed":false,)"
                    R"("install_hint":"npm i","capabilities":{"session_history":true,"token_stats":true,)"
                    R"("search":true,"export_markdown":true,"export_html":true,"model_selection":true,)"
                    R"("project_config":true,"mcp_support":true,"resume_session":true},"models":[],)"
                    R"("default_model":"","project_config_filename":null,"spawn_modes":[]})"),
        record_case("remote tool", ToolDetection{"codex", true, "/bin/codex", std::nullopt, "npm"},
                    R"({"tool":"codex","installed":true,"path":"/bin/codex","version":null,"source":"npm"})"),
    };
    // The expectations don't stop the loop, so one run reports every record that differs; the name
    // tells the rows apart.
    for (const auto& c : cases) {
        auto ordered = c.ordered();
        // Text comparison also fixes spacing and number format, for example 0.25 and no blanks
        // after colons. A field added to a record or moved within it therefore fails here until
        // the literal is changed as well.
        EXPECT_EQ(core::dump_json(ordered), c.expected) << c.name;
        // The plain form holds the same values, only with its keys sorted.
        EXPECT_EQ(c.plain(), nlohmann::json::parse(c.expected)) << c.name;
    }
}
