/*
 * Sends each key press or release as a synchronous NotifyKeyboardKeysym call within one
 * RemoteDesktop session kept between keys. When no session is held, key() has the portal thread
 * create one, select the keyboard and start it, then stores the handle. A failed key call drops
 * that handle, so the following key goes through the whole setup again.
 */
#include "platform/typing_portal.h"

#include <fmt/format.h>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/say.h"
#include "platform/desktop_portal.h"
#include "platform/limits.h"

namespace tarnlex::platform::typing_portal {
namespace {

constexpr std::string_view kPortalLogTarget = "tarnlex_lib::platform";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr guint32 kKeyboard = 1;

// Held by key() from the check of g_session through the D-Bus call, so two first keys cannot open
// two sessions.
std::mutex g_mu;
std::string g_session;  // started, with the keyboard granted; empty while none is

// A request answered with success; otherwise the refusal, in the person's terms where it was theirs.
Fallible<GVariant*> granted(const char* method, GVariant* params, const std::string& token) {
    std::string error;
    auto answer = desktop_portal::ask(kRemoteDesktop, method, params, token, error);
    if (!answer) return std::unexpected(error);
    // The caller takes over the reference to the results, which may be null; on any other code
    // they are released here.
    if (answer->code == 0) return answer->results;
    if (answer->results) g_variant_unref(answer->results);
    return std::unexpected(answer->code == 1 ? core::say("voice.typing_not_allowed", "输入按键未被允许") : core::say("voice.typing_refused", "桌面拒绝了输入按键"));
}

// On the portal thread: a session with the keyboard selected and started.
Fallible<std::string> start_on_thread() {
    std::string error;
    auto session = desktop_portal::create_session(kRemoteDesktop, error);
    if (!session) return std::unexpected(error);
    // Wraps each step so that a failure closes the session before TRY leaves the function with the
    // error.
    auto close_unless_started = [&](Fallible<GVariant*> step) -> Fallible<GVariant*> {
        if (!step) desktop_portal::close_session(*session);
        return step;
    };
    // The same token goes into the request's options and to ask(), so each request takes a fresh
    // one.
    const std::string select = desktop_portal::next_token("request");
    auto selected = TRY(close_unless_started(granted(
        "SelectDevices",
        g_variant_new("(o@a{sv})", session->c_str(),
                      desktop_portal::options(select, {}, [](GVariantBuilder& b) { g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kKeyboard)); })),
        select)));
    if (selected) g_variant_unref(selected);
    const std::string start = desktop_portal::next_token("request");
    auto started = TRY(close_unless_started(
        granted("Start", g_variant_new("(os@a{sv})", session->c_str(), "", desktop_portal::options(start)), start)));
    guint32 devices = 0;
    if (started) {
        g_variant_lookup(started, "devices", "u", &devices);
        g_variant_unref(started);
    }
    // Start can succeed without granting the keyboard: devices stays 0 when the results lack it,
    // and a mask of 2 fails because 2 & 1 is 0, while 3 passes.
    if (!(devices & kKeyboard)) {
        desktop_portal::close_session(*session);
        return std::unexpected(core::say("voice.typing_not_allowed", "输入按键未被允许"));
    }
    return *session;
}

}  // namespace

bool offered() { return desktop_portal::offers(kRemoteDesktop, 1); }

Fallible<void> key(std::uint32_t keysym, bool down) {
    std::string error;
    GDBusConnection* bus = desktop_portal::bus(error);
    if (!bus) return std::unexpected(error);
    std::lock_guard one(g_mu);
    if (g_session.empty()) {
        // Shared with the lambda, so the slot outlives whichever side finishes first; it holds the
        // no-answer error until start_on_thread() overwrites it.
        auto made = std::make_shared<Fallible<std::string>>(std::unexpected(core::say("voice.portal_silent", "桌面门户没有回答")));
        if (!desktop_portal::on_portal_thread([made] { *made = start_on_thread(); })) return std::unexpected(core::say("voice.portal_silent", "桌面门户没有回答"));
        // On failure TRY returns before the assignment, so g_session stays empty and the next key
        // asks again.
        g_session = TRY(*made);
        core::log::info(kPortalLogTarget, "[typing] 桌面门户允许输入按键");
    }
    GError* err = nullptr;
    // The signature takes the keysym as a signed 32-bit integer, hence the cast; the state is 1
    // for pressed and 0 for released.
    GVariant* reply = g_dbus_connection_call_sync(bus, desktop_portal::kName, desktop_portal::kPath, kRemoteDesktop, "NotifyKeyboardKeysym",
                                                  g_variant_new("(o@a{sv}iu)", g_session.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0),
                                                                static_cast<gint32>(keysym), down ? 1u : 0u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, limits::kDbusCallTimeoutMs, nullptr, &err);
    if (!reply) {
        // The desktop may have ended the session: the next key asks for a new one.
        g_session.clear();
        std::string why = fmt::format("桌面拒绝了按键: {}", err ? err->message : "unknown error");
        if (err) g_error_free(err);
        return std::unexpected(why);
    }
    g_variant_unref(reply);
    return {};
}

}  // namespace tarnlex::platform::typing_portal
