/*
 * Recognises speech by sending one audio clip to DashScope and returning the text of its answer,
 * and keeps the settings this needs. The free transcribe loads the saved settings, refuses a
 * disabled feature or a blank key, builds a DashScopeAsr and lets it post the request; the free
 * test_connection does the same with a record given by the caller. Failures to connect, refused
 * statuses and malformed answers each become an AppError. Apart from the settings in the database
 * no state outlives a call.
 */
#include "voice/asr.h"

#include <fmt/format.h>

#include "core/json_utils.h"
#include "core/record_read.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "database/json_fields.h"
#include "http/client.h"
#include "voice/chat_completion.h"
#include "voice/stored.h"

namespace tarnlex::voice {

constexpr auto fields_of(const Transcription*) { return std::tuple{core::field("text", &Transcription::text)}; }
nlohmann::ordered_json to_json(const Transcription& heard) { return core::record_json(heard); }
core::RecordType record_type(const Transcription*) { return core::record_type_of<Transcription>("Transcription"); }

namespace {

// These bases carry no path; the requests append theirs. They serve both as default_endpoints and
// as the fallbacks for the stored settings.
constexpr std::string_view kAsrMainlandBase = "https://dashscope.aliyuncs.com";
constexpr std::string_view kAsrInternationalBase = "https://dashscope-intl.aliyuncs.com";

// The chat-completions body DashScope takes for one clip: one user message whose one part is the
// audio as a data URL, and the recogniser's options beside it.
struct InputAudio {
    // The whole data URL with its MIME type, not bare base64.
    std::string data;
};
struct AudioPart {
    // Has to match the name of the sibling key that holds the audio.
    std::string type = "input_audio";
    InputAudio input_audio;
};
struct AudioMessage {
    std::string role = "user";
    std::vector<AudioPart> content;
};
struct AsrOptions {
    bool enable_itn = false;
    // When empty, the key is left out of the JSON altogether instead of being sent as null.
    std::optional<std::string> language;
};
struct ExtraBody {
    AsrOptions asr_options;
};
struct TranscriptionBody {
    std::string model;
    std::vector<AudioMessage> messages;
    // Has to stay false: first_choice parses the answer as one complete JSON document, which a
    // stream of events is not.
    bool stream = false;
    ExtraBody extra_body;
};
constexpr auto fields_of(const InputAudio*) { return std::tuple{core::field("data", &InputAudio::data)}; }
constexpr auto fields_of(const AudioPart*) {
    return std::tuple{core::field("type", &AudioPart::type), core::field("input_audio", &AudioPart::input_audio)};
}
constexpr auto fields_of(const AudioMessage*) {
    return std::tuple{core::field("role", &AudioMessage::role), core::field("content", &AudioMessage::content)};
}
constexpr auto fields_of(const AsrOptions*) {
    return std::tuple{core::field("enable_itn", &AsrOptions::enable_itn),
                      core::field("language", &AsrOptions::language).absent_omitted()};
}
constexpr auto fields_of(const ExtraBody*) { return std::tuple{core::field("asr_options", &ExtraBody::asr_options)}; }
constexpr auto fields_of(const TranscriptionBody*) {
    using B = TranscriptionBody;
    return std::tuple{core::field("model", &B::model), core::field("messages", &B::messages),
                      core::field("stream", &B::stream), core::field("extra_body", &B::extra_body)};
}

// Expects a status outside 200 to 299. The statuses 400, 401 and 403 become invalid input, as the
// request or the key has to change; 429 and the rest, such as 503, become custom errors.
AppError asr_http_error(long status, const std::string& message) {
    if (status == 400) return AppError::invalid_input(core::say("voice.asr_400", "请求参数错误（HTTP 400）: {reason}", {message}));
    if (status == 401 || status == 403)
        return AppError::invalid_input(core::say("voice.asr_key_refused", "API Key 无效或权限不足（HTTP {status}）: {reason}", {std::to_string(status), message}));
    if (status == 429) return AppError::custom(core::say("voice.asr_429", "请求过于频繁（HTTP 429）: {reason}", {message}));
    return AppError::custom(core::say("voice.asr_http", "DashScope 错误（HTTP {status}）: {reason}", {std::to_string(status), message}));
}

// The first choice's content; every choice must carry a string content.
Result<std::string> first_choice(const std::string& body) {
    nlohmann::json parsed;
    try {
        parsed = core::parse_json_or_throw(body);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AppError::custom(core::say("voice.asr_answer_unparsed", "解析 DashScope 响应失败: {reason} | 原始: {body}", {e.what(), body})));
    }
    // Uses the same message key as the parse failure above, so bad JSON and a wrong shape read
    // alike, both with the raw body attached.
    auto shape_error = [&](std::string_view what) {
        return std::unexpected(AppError::custom(core::say("voice.asr_answer_unparsed", "解析 DashScope 响应失败: {reason} | 原始: {body}", {what, body})));
    };
    if (!parsed.is_object()) return shape_error("invalid type: expected struct ChatResponse");
    auto choices = parsed.find("choices");
    if (choices == parsed.end()) return shape_error("missing field `choices`");
    if (!choices->is_array()) return shape_error("invalid type: expected a sequence at field `choices`");
    // Checks the whole list although only the first choice is used: a good first choice followed
    // by one with an empty message still fails with "missing field `content`".
    for (const auto& choice : *choices) {
        if (!choice.is_object()) return shape_error("invalid type: expected struct Choice");
        auto message = choice.find("message");
        if (message == choice.end()) return shape_error("missing field `message`");
        if (!message->is_object()) return shape_error("invalid type: expected struct Message at field `message`");
        auto content = message->find("content");
        if (content == message->end()) return shape_error("missing field `content`");
        if (!content->is_string()) return shape_error("invalid type: " + database::json_fields::describe(*content) + ", expected a string at field `content`");
    }
    // An empty array passes the loop untouched, so it has to be caught here, before front(), which
    // is undefined on an empty array.
    if (choices->empty()) return std::unexpected(AppError::custom(core::say("voice.asr_no_choice", "DashScope 未返回任何 choice")));
    // The unchecked lookups rely on the loop above. On a missing key this operator[] would insert
    // null, and get would then throw.
    return choices->front()["message"]["content"].get<std::string>();
}

// Covers requests that ended without a usable response, so there is no status to report.
AppError asr_transport_error(const http::Error& error) { return AppError::request(error.message); }

}  // namespace

// The microphone may be absent or null: the default device.
constexpr auto fields_of(const AsrConfig*) {
    using C = AsrConfig;
    using core::field;
    // These are the JSON names. The database keys in load_config and save_config are spelled out
    // separately, so renaming one side does not move the other.
    return std::tuple{field("enabled", &C::enabled), field("provider", &C::provider), field("apiKey", &C::api_key),
                      field("model", &C::model),     field("region", &C::region),
                      field("micDeviceId", &C::mic_device_id).absent_keeps()};
}
constexpr std::string_view record_name(const AsrConfig*) { return "AsrConfig"; }

core::RecordType record_type(const AsrConfig*) { return core::record_type_of<AsrConfig>("AsrConfig"); }
nlohmann::ordered_json to_json(const AsrConfig& c) { return core::record_json(c); }

Result<AsrConfig> asr_config_from_json(const nlohmann::json& value) { return core::read_record<AsrConfig>(value); }

AsrEndpoints default_endpoints() { return {std::string(kAsrMainlandBase), std::string(kAsrInternationalBase)}; }

Result<AsrEndpoints> load_endpoints(database::Database& db) {
    // The mainland base is read first, and a failed read returns its error at once, so a caller
    // never holds a pair with one base missing.
    return AsrEndpoints{TRY(stored_text(db, "asr.mainlandBaseUrl", kAsrMainlandBase, true)),
                        TRY(stored_text(db, "asr.internationalBaseUrl", kAsrInternationalBase, true))};
}

Result<AsrConfig> load_config(database::Database& db) {
    // The fresh record also supplies the fallbacks: c.provider, c.model and c.region are passed in
    // before being overwritten, so changing a default in the struct changes it here too. The
    // switch repeats its default as a literal, which has to be kept in step by hand.
    AsrConfig c;
    c.enabled = TRY(stored_switch(db, "asr.enabled", true));
    c.provider = TRY(stored_text(db, "asr.provider", c.provider, true));
    c.api_key = TRY(stored_text(db, "asr.apiKey", "", false));
    c.model = TRY(stored_text(db, "asr.model", c.model, true));
    c.region = TRY(stored_text(db, "asr.region", c.region, true));
    c.mic_device_id = TRY(stored_text(db, "asr.micDeviceId", "", false));
    return c;
}

Result<void> save_config(database::Database& db, const AsrConfig& c) {
    // The switch is stored as the word "true" or "false". The six keys have to stay the same as
    // those in load_config; the two base URLs are not part of the record and are not written here.
    TRY(store(db, "asr.enabled", c.enabled ? "true" : "false"));
    TRY(store(db, "asr.provider", c.provider));
    TRY(store(db, "asr.apiKey", c.api_key));
    TRY(store(db, "asr.model", c.model));
    TRY(store(db, "asr.region", c.region));
    TRY(store(db, "asr.micDeviceId", c.mic_device_id));
    return {};
}

std::string base_url(const AsrEndpoints& endpoints, const std::string& region) {
    // Slashes are trimmed because the callers append a path that begins with one. A region such as
    // "Singapore" or an empty one gets the mainland base.
    return std::string(core::trim_trailing_slashes(region == "singapore" ? endpoints.international : endpoints.mainland));
}

Result<DashScopeAsr> make_provider(const AsrConfig& config, const AsrEndpoints& endpoints, const AsrTimeouts& timeouts) {
    // The comparison is exact, so "DashScope" in capitals is refused. This happens before any
    // request is built.
    if (config.provider != "dashscope")
        return std::unexpected(AppError::invalid_input(core::say("voice.asr_unknown_provider", "不支持的 ASR 服务商: {provider}", {config.provider})));
    // The values are matched to members by position. The first three are all strings, so swapping
    // two of them would still compile and would send the wrong value.
    return DashScopeAsr{config.api_key, config.model, config.region, endpoints, timeouts};
}

nlohmann::ordered_json transcription_body(const std::string& model, const std::string& audio_base64, const std::string& mime,
                                          const std::optional<std::string>& language) {
    AsrOptions options;
    // An absent, empty or "auto" language leaves the option unset, so no language key is sent;
    // "zh" is passed on as "zh".
    if (language && !language->empty() && *language != "auto") options.language = *language;
    AudioPart part;
    // For "audio/wav" and "UklG" this gives "data:audio/wav;base64,UklG". The audio has to arrive
    // already encoded, as nothing here checks or converts it.
    part.input_audio.data = fmt::format("data:{};base64,{}", mime, audio_base64);
    return core::record_json(TranscriptionBody{model, {AudioMessage{"user", {std::move(part)}}}, false, {std::move(options)}});
}

// Makes a single attempt and returns the recognised text unchanged. The checks for a blank key and
// for the enabled switch belong to the free functions below, so a direct caller has to make them.
Result<std::string> DashScopeAsr::transcribe(const std::string& audio_base64, const std::string& mime,
                                             const std::optional<std::string>& language) const {
    http::Request request;
    request.method = "POST";
    request.url = base_url(endpoints, region) + "/compatible-mode/v1/chat/completions";
    request.headers = {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
    request.body = core::dump_json(transcription_body(model, audio_base64, mime, language));
    request.timeout = timeouts.transcribe;
    auto response = http::send(request);
    // A missing response has to be handled first, since the status and body below exist only when
    // send succeeded.
    if (!response) return std::unexpected(asr_transport_error(response.error()));
    // A redirect status that reaches this point counts as a failure too. The service's own message
    // is preferred over the raw body.
    if (response->status < 200 || response->status > 299)
        return std::unexpected(asr_http_error(response->status, service_error_message(response->body)));
    return first_choice(response->body);
}

// Tries the key and the region's base by requesting the model list, so no audio is needed. Only
// the status decides: the list is not read and the configured model is not sent, so success says
// nothing about the model name.
Result<void> DashScopeAsr::test_connection() const {
    http::Request request;
    request.url = base_url(endpoints, region) + "/compatible-mode/v1/models";
    request.headers = {{"Authorization", "Bearer " + api_key}};
    request.timeout = timeouts.test;
    auto response = http::send(request);
    if (!response) return std::unexpected(asr_transport_error(response.error()));
    if (response->status >= 200 && response->status <= 299) return {};
    // An empty body would leave the reason blank, so the status stands in: an empty 502 gives
    // "HTTP 502" as the reason.
    std::string message = response->body.empty() ? fmt::format("HTTP {}", response->status) : service_error_message(response->body);
    return std::unexpected(asr_http_error(response->status, message));
}

Result<std::string> transcribe(database::Database& db, const std::string& audio_base64, const std::string& mime,
                               const std::optional<std::string>& language, const AsrTimeouts& timeouts) {
    auto config = TRY(load_config(db));
    // The switch is tested before the key, so a disabled feature without a key is reported as
    // disabled.
    if (!config.enabled) return std::unexpected(AppError::invalid_input(core::say("voice.asr_off", "ASR 未启用")));
    // Trimming serves only this test; the key is sent as stored, including any spaces around it.
    if (core::trim_unicode(config.api_key).empty()) return std::unexpected(AppError::invalid_input(core::say("voice.asr_no_key", "ASR API Key 未配置")));
    // The endpoints are loaded before make_provider runs, so a failed read is reported ahead of an
    // unknown provider.
    auto provider = TRY(make_provider(config, TRY(load_endpoints(db)), timeouts));
    return provider.transcribe(audio_base64, mime, language);
}

Result<void> test_connection(database::Database& db, const AsrConfig& config, const AsrTimeouts& timeouts) {
    if (core::trim_unicode(config.api_key).empty()) return std::unexpected(AppError::invalid_input(core::say("voice.key_empty", "API Key 不能为空")));
    // Only the base URLs come from the database. Key, provider and region are taken from config,
    // so an edited record can be tried before it is saved.
    auto provider = TRY(make_provider(config, TRY(load_endpoints(db)), timeouts));
    return provider.test_connection();
}

}  // namespace tarnlex::voice
