// Speech recognition and the voice group (window visibility, injection, polish, suggestions,
// shortcuts, history): thin declarations over src/voice/ and window/visibility.h. Errors are the
// display texts of the services.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/strict_record.h"
#include "core/say.h"
#include "ipc/registrar.h"
#include "voice/asr.h"
#include "voice/history.h"
#include "voice/inject.h"
#include "voice/polish.h"
#include "voice/shortcuts.h"
#include "voice/suggestion.h"
#include "window/visibility.h"

namespace nlohmann {
// Decodes the page's voice settings and passes them to the voice services, most of which read or
// store them in the database. The specialisations bind each record type to its own decoding
// function through StrictRecord, and the record arguments further down rely on them. Saving
// recogniser or shortcut settings stores them first and then registers the shortcuts, except in a
// named instance, which stores but registers none. Handlers return either Result or Fallible;
// where a service's error must become plain text, TRY_MSG does the conversion.
template <>
struct adl_serializer<tarnlex::voice::AsrConfig>
    : tarnlex::commands::StrictRecord<tarnlex::voice::AsrConfig, &tarnlex::voice::asr_config_from_json> {};
// The decoder is a template argument, so a type is tied to its function at compile time and a
// decoder with the wrong signature does not build.
template <>
struct adl_serializer<tarnlex::voice::VoicePolishConfig>
    : tarnlex::commands::StrictRecord<tarnlex::voice::VoicePolishConfig, &tarnlex::voice::polish_config_from_json> {};
template <>
struct adl_serializer<tarnlex::voice::SuggestionConfig>
    : tarnlex::commands::StrictRecord<tarnlex::voice::SuggestionConfig, &tarnlex::voice::suggestion_config_from_json> {};
template <>
struct adl_serializer<tarnlex::voice::ChatMessage>
    : tarnlex::commands::StrictRecord<tarnlex::voice::ChatMessage, &tarnlex::voice::chat_message_from_json> {};
template <>
struct adl_serializer<tarnlex::voice::VoiceShortcutConfig>
    : tarnlex::commands::StrictRecord<tarnlex::voice::VoiceShortcutConfig, &tarnlex::voice::shortcut_config_from_json> {};
template <>
struct adl_serializer<tarnlex::voice::CreateVoiceHistoryInput>
    : tarnlex::commands::StrictRecord<tarnlex::voice::CreateVoiceHistoryInput, &tarnlex::voice::history_input_from_json> {};
}  // namespace nlohmann

namespace tarnlex::commands {

using startup::AppState;
using nlohmann::ordered_json;

namespace {

// Decides on the named flag, not on the number itself. Both places that register shortcuts ask
// this first.
bool numbered_instance(const AppState& state) { return state.instance.named; }

// Re-applies the stored shortcuts after the recogniser settings changed (default instance only).
Fallible<void> reapply_shortcuts(AppState& state, database::Database& db) {
    // Skipping counts as success, so saving the recogniser settings does not fail in a named
    // instance.
    if (numbered_instance(state)) return {};
    // The caller holds only recogniser settings, so the shortcuts are read back from the database.
    // A failed read ends the function before anything is registered.
    auto config = TRY_MSG(voice::load_shortcut_config(db));
    (void)voice::register_all(voice::shortcut_facility(), db, config);
    // Success means the shortcuts were loaded and a registration was tried. The messages of
    // register_all are dropped here, while voice_save_shortcuts returns them to the page.
    return {};
}

}  // namespace

void register_speech_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.sync("asr_get_config", args(db()), [](database::Database& db) { return voice::load_config(db); });
    // Saving registers the shortcuts again, which a desktop portal may first ask the person about.
    reg.async("asr_save_config", args(shared<AppState>("state"), db(), record<voice::AsrConfig>("config", "AsrConfig")),
             [](AppState& state, database::Database& db, const voice::AsrConfig& config) -> Fallible<void> {
                 // A failed save returns at once, so the shortcuts are registered again only after
                 // the settings are stored. If the second step fails, the command reports an error
                 // although the settings remain saved.
                 TRY_MSG(voice::save_config(db, config));
                 return reapply_shortcuts(state, db);
             });
    // The settings to test come with the call, and this handler does not store them.
    reg.async("asr_test_connection", args(db(), record<voice::AsrConfig>("config", "AsrConfig")),
              [](database::Database& db, const voice::AsrConfig& config) -> Result<void> {
                  return voice::test_connection(db, config);
              });
    reg.async("asr_transcribe_audio", args(db(), str("audioBase64"), str("mime"), opt_str("language")),
              [](database::Database& db, const std::string& audio, const std::string& mime,
                 const std::optional<std::string>& language) -> Fallible<voice::Transcription> {
                  // Nothing to recognise: refused before any request, as the phone's route does.
                  if (audio.empty()) return std::unexpected(AppError::invalid_input(core::say("voice.audio_empty", "audio_base64 不能为空")).display());
                  // Checked after the audio, so a call with both empty gets the audio message.
                  if (mime.empty()) return std::unexpected(AppError::invalid_input(core::say("voice.mime_empty", "mime 不能为空")).display());
                  // The braces wrap the recognised text in the reply record, while a service error
                  // leaves through TRY_MSG as display text.
                  return voice::Transcription{TRY_MSG(voice::transcribe(db, audio, mime, language))};
              });
}

void register_voice_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    // The label comes from the window that made the call, so the page does not name a window
    // itself.
    reg.sync("ensure_window_visible", args(ipc::params::window()),
             [](const ipc::CallingWindow& w) { return window::ensure_window_visible(w.label); });
    reg.sync("voice_inject_text", args(str("text")), [](const std::string& text) { return voice::inject_text(text); });
    reg.sync("voice_list_skills", args(), [] { return voice::builtin_skills(); });
    reg.sync("voice_get_polish_config", args(db()),
             [](database::Database& db) { return voice::load_polish_config(db); });
    // The page's argument comes first and the database second, while the services take the
    // database first. The handlers swap the two when they forward the call.
    reg.sync("voice_save_polish_config", args(record<voice::VoicePolishConfig>("config", "VoicePolishConfig"), db()),
             [](const voice::VoicePolishConfig& config, database::Database& db) -> Result<void> {
                 return voice::save_polish_config(db, config);
             });
    // Needs no database argument, unlike the recogniser's test: the check works from the passed
    // settings.
    reg.async("voice_test_polish_connection", args(record<voice::VoicePolishConfig>("config", "VoicePolishConfig")),
              [](const voice::VoicePolishConfig& config) { return voice::test_polish_connection(config); });
    reg.async("voice_polish_text", args(str("text"), db()), [](const std::string& text, database::Database& db) -> Result<std::string> {
        return voice::polish_text(db, text);
    });
    reg.sync("get_suggestion_config", args(db()),
             [](database::Database& db) { return voice::load_suggestion_config(db); });
    reg.sync("save_suggestion_config", args(record<voice::SuggestionConfig>("config", "SuggestionConfig"), db()),
             [](const voice::SuggestionConfig& config, database::Database& db) -> Result<void> {
                 return voice::save_suggestion_config(db, config);
             });
    reg.async("test_suggestion_connection", args(record<voice::SuggestionConfig>("config", "SuggestionConfig")),
              [](const voice::SuggestionConfig& config) { return voice::test_suggestion_connection(config); });
    reg.async("generate_suggestions", args(str("context"), db()),
              [](const std::string& context, database::Database& db) -> Result<std::vector<std::string>> {
                  return voice::generate_suggestions(db, context);
              });
    reg.sync("voice_grab_selection", args(), [] { return voice::grab_selection(); });
    reg.async("voice_assistant_run", args(str("instruction"), str("context"), db()),
              [](const std::string& instruction, const std::string& context, database::Database& db) -> Result<std::string> {
                  // Instruction and context are both strings, so swapping them here or in the
                  // argument list would still compile.
                  return voice::assistant_run(db, instruction, context);
              });
    // Each list element is decoded through the ChatMessage specialisation above, and the handler
    // receives the finished vector.
    reg.async("voice_chat", args(records<voice::ChatMessage>("messages", "ChatMessage"), db()),
              [](const std::vector<voice::ChatMessage>& messages, database::Database& db) -> Result<std::string> {
                  return voice::voice_chat(db, messages);
              });
    reg.sync("voice_get_shortcuts", args(db()),
             [](database::Database& db) { return voice::load_shortcut_config(db); });
    reg.async("voice_save_shortcuts", args(record<voice::VoiceShortcutConfig>("config", "VoiceShortcutConfig"), shared<AppState>("state"), db()),
             [](const voice::VoiceShortcutConfig& config, AppState& state, database::Database& db) -> Fallible<std::vector<std::string>> {
                 // Stored before the instance check, so a named instance saves the shortcuts too,
                 // even though it does not register them.
                 TRY_MSG(voice::save_shortcut_config(db, config));
                 // The note travels in the same list of texts that register_all returns, so the
                 // page receives one kind of reply in both cases.
                 if (numbered_instance(state)) return std::vector<std::string>{std::string(voice::kSecondaryInstanceShortcutNote)};
                 return voice::register_all(voice::shortcut_facility(), db, config);
             });
    reg.sync("voice_history_add", args(record<voice::CreateVoiceHistoryInput>("input", "CreateVoiceHistoryInput"), shared<AppState>("state"), db()),
             [](const voice::CreateVoiceHistoryInput& input, AppState& state, database::Database& db) {
                 // The instance id is worked out here from the number and the named flag, not
                 // taken from the page, so the caller cannot choose under which instance an entry
                 // is added.
                 return voice::add_history(db, input, voice::history_instance_id(state.instance.number, state.instance.named));
             });
    reg.sync("voice_history_list", args(opt_i64("limit"), db()),
             [](std::optional<std::int64_t> limit, database::Database& db) {
                 // An absent limit is passed on as absent, which leaves the choice to
                 // list_history. No instance id goes along, unlike when adding an entry.
                 return voice::list_history(db, limit);
             });
    reg.sync("voice_history_delete", args(i64("id"), db()), [](std::int64_t id, database::Database& db) -> Result<bool> {
        return voice::delete_history(db, id);
    });
    reg.sync("voice_history_clear", args(db()), [](database::Database& db) -> Result<std::int64_t> {
        // Receives only the database, so neither an instance nor a limit narrows the call.
        return voice::clear_history(db);
    });
}

}  // namespace tarnlex::commands
