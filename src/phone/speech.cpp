/*
 * Takes a base64 clip, its MIME type and an optional language from the JSON body, has the
 * desktop's recogniser transcribe it and replies with the text. Once recognition has been tried,
 * its success or failure is audited; requests refused before that leave no entry.
 */
#include "phone/speech.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "phone/audit.h"
#include "voice/asr.h"

namespace tarnlex::phone {
namespace {
constexpr std::string_view kAsrLogTarget = "tarnlex_lib::remote::asr";
}  // namespace

http::ServerReply transcribe_speech(const PhoneRequest& request) {
    auto body = json_body(request.http);
    if (!body) return body.error();
    auto audio = string_member(*body, "audio_base64");
    if (!audio) return audio.error();
    auto mime = string_member(*body, "mime");
    if (!mime) return mime.error();
    auto language = optional_string_member(*body, "language");
    if (!language) return language.error();
    // Emptiness is tested after all three members have been read, so an error in "language" is
    // reported before an empty clip.
    if (audio->empty()) return error_json(400, "audio_base64 不能为空");
    if (mime->empty()) return error_json(400, "mime 不能为空");
    auto* db = request.ctx.services.db.get();
    if (!db) return no_database();
    auto text = voice::transcribe(*db, *audio, *mime, *language);
    if (!text) {
        const std::string why = text.error().display();
        core::log::warn(kAsrLogTarget, "[remote-asr] 转写失败: {}", why);
        write_audit(db, {request.ip, "asr_transcribe", std::nullopt, "error", why, std::nullopt});
        return error_json(500, why);
    }
    // Only the length is recorded, which keeps the spoken text itself out of this audit entry.
    write_audit(db, {request.ip, "asr_transcribe", std::nullopt, "ok", fmt::format("识别 {} 字符", core::utf8_length(*text)), std::nullopt});
    return record_json(200, nlohmann::ordered_json{{"text", *text}});
}

}  // namespace tarnlex::phone
