#pragma once
// Voice input and its text services: speech recognition, the global voice shortcuts, text injection,
// voice history, polish, voice chat and prompt suggestions.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// Speech recognition: the `asr.*` settings and one request per transcription or test.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "database/database.h"

namespace tarnlex::voice {

struct AsrConfig {
    bool enabled = true;
    std::string provider = "dashscope";
    std::string api_key;
    std::string model = "qwen3-asr-flash";
    std::string region = "beijing";
    std::string mic_device_id;
};

nlohmann::ordered_json to_json(const AsrConfig& config);
// enabled, provider, apiKey, model and region required; micDeviceId defaults to ""; other keys ignored.
Result<AsrConfig> asr_config_from_json(const nlohmann::json& value);

// The two service bases, settings "asr.mainlandBaseUrl" and "asr.internationalBaseUrl" defaulting
// to DashScope's public ones.
struct AsrEndpoints {
    std::string mainland;
    std::string international;
};
Result<AsrEndpoints> load_endpoints(database::Database& db);
AsrEndpoints default_endpoints();

struct AsrTimeouts {
    std::chrono::milliseconds transcribe{60'000};
    std::chrono::milliseconds test{15'000};
};

Result<AsrConfig> load_config(database::Database& db);
// The six keys in order; the first failed write ends it (earlier ones stay).
Result<void> save_config(database::Database& db, const AsrConfig& config);

// The region's base: international only for exactly "singapore".
std::string base_url(const AsrEndpoints& endpoints, const std::string& region);

// The recogniser built from a record's copies; only "dashscope" exists.
class DashScopeAsr {
public:
    Result<std::string> transcribe(const std::string& audio_base64, const std::string& mime,
                                   const std::optional<std::string>& language) const;
    Result<void> test_connection() const;

    std::string api_key, model, region;
    AsrEndpoints endpoints;
    AsrTimeouts timeouts;
};
Result<DashScopeAsr> make_provider(const AsrConfig& config, const AsrEndpoints& endpoints, const AsrTimeouts& timeouts = {});

// The JSON body of one transcription request.
nlohmann::ordered_json transcription_body(const std::string& model, const std::string& audio_base64, const std::string& mime,
                                          const std::optional<std::string>& language);

// What a recording was heard to say.
struct Transcription {
    std::string text;
};
nlohmann::ordered_json to_json(const Transcription& heard);

// The saved settings' transcription: enabled and keyed, or refused before any request.
Result<std::string> transcribe(database::Database& db, const std::string& audio_base64, const std::string& mime,
                               const std::optional<std::string>& language, const AsrTimeouts& timeouts = {});

// asr_test_connection on an edited record: a blank key refused, "enabled" not consulted.
Result<void> test_connection(database::Database& db, const AsrConfig& config, const AsrTimeouts& timeouts = {});

}  // namespace tarnlex::voice
