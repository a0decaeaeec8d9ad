/*
 * Turns the two entries into service and user names and runs reads, writes and removals against
 * one credential store that the object owns. Each operation first asks store() for the pointer,
 * which turns a null store into an error, then resolves the name, then wraps a failure of the
 * store in its own message. No text is cached here, so two reads may differ if another program
 * changes the item in between.
 */
#include "tool_config/antigravity/keyring.h"

#include <fmt/format.h>

#include "core/say.h"
#include "core/text.h"
#include "platform/credential_store.h"

namespace tarnlex::tool_config::antigravity {
namespace {


// "gemini" and "antigravity" give "gemini:antigravity", the same text that entry_name spells out
// as its target.
std::string antigravity_item_label(std::string_view service, std::string_view user) {
    return std::string(service) + ":" + std::string(user);
}

}  // namespace

EntryName entry_name(Entry entry) {
    if (entry == Entry::Live) return {"gemini:antigravity", "gemini", "antigravity"};
    return {"gemini:antigravity-adding-new", "gemini", "antigravity-adding-new"};
}

Keyring::Keyring(std::unique_ptr<platform::CredentialStore> store) : store_(std::move(store)) {}
// Defined here because the header only forward-declares CredentialStore, and unique_ptr needs the
// complete type to delete it.
Keyring::~Keyring() = default;
Keyring::Keyring(Keyring&&) noexcept = default;
Keyring& Keyring::operator=(Keyring&&) noexcept = default;

Keyring Keyring::open() {
    // No schema: the items `agy` writes carry only the two attributes, and ours must replace them.
    return Keyring(platform::open_secret_service({"", "username", antigravity_item_label}));
}

// The pointer is borrowed; store_ keeps the ownership.
Fallible<platform::CredentialStore*> Keyring::store() {
    if (!store_) return std::unexpected(core::say("tool_config.antigravity_no_keyring", "构造 Antigravity 凭据条目失败: 系统凭据存储不可用：没有会话 D-Bus 或其上没有 Secret Service（GNOME Keyring、KWallet），无法管理 Antigravity 账号"));
    return store_.get();
}

Fallible<std::optional<std::string>> Keyring::read(Entry entry) {
    auto* s = TRY(store());
    const auto name = entry_name(entry);
    auto text = s->read(name.service, name.user);
    if (!text) return std::unexpected(core::say("tool_config.antigravity_unread", "读取 Antigravity 凭据失败: {reason}", {text.error()}));
    // An absent item skips the check and goes back as an empty optional, which is success, not an
    // error.
    if (*text && !core::is_valid_utf8(**text))
        return std::unexpected(core::say("tool_config.antigravity_not_utf8", "Antigravity 凭据不是合法 UTF-8，可能已损坏，请重新登录"));
    return std::move(*text);
}

Fallible<void> Keyring::write(Entry entry, std::string_view text) {
    auto* s = TRY(store());
    const auto name = entry_name(entry);
    if (auto written = s->write(name.service, name.user, text); !written)
        return std::unexpected(core::say("tool_config.antigravity_unwritten", "写入 Antigravity 凭据失败: {reason}", {written.error()}));
    return {};
}

Fallible<void> Keyring::remove(Entry entry) {
    auto* s = TRY(store());
    const auto name = entry_name(entry);
    if (auto removed = s->remove(name.service, name.user); !removed)
        return std::unexpected(core::say("tool_config.antigravity_undeleted", "删除 Antigravity 凭据失败: {reason}", {removed.error()}));
    return {};
}

}  // namespace tarnlex::tool_config::antigravity
