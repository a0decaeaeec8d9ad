#include <libsecret/secret.h>

#include <cstdlib>

#include "platform/credential_store.h"

namespace tarnlex::platform {

namespace {

std::string tarnlex_label(std::string_view service, std::string_view account) {
    return "Tarnlex " + std::string(service) + " " + std::string(account);
}

std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

class SecretServiceStore : public CredentialStore {
public:
    SecretServiceStore(SecretService* service, CredentialNaming naming) : service_(service), naming_(std::move(naming)) {
        // libsecret keeps the pointers; the strings live as long as this store.
        schema_.name = naming_.schema.c_str();
        schema_.flags = naming_.match_schema ? SECRET_SCHEMA_NONE : SECRET_SCHEMA_DONT_MATCH_NAME;
        schema_.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema_.attributes[1] = {naming_.account_attribute.c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING};
    }
    ~SecretServiceStore() override { g_object_unref(service_); }

    Fallible<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
        std::string s(service), a(account);
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(&schema_, nullptr, &error, "service", s.c_str(),
                                                                naming_.account_attribute.c_str(), a.c_str(), nullptr);
        if (error) return std::unexpected(take_error(error));
        if (!value) return std::optional<std::string>();
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string out(bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);
        return std::optional<std::string>(std::move(out));
    }

    Fallible<void> write(std::string_view service, std::string_view account, std::string_view secret) override {
        std::string s(service), a(account);
        const auto label = naming_.label(service, account);
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GError* error = nullptr;
        secret_password_store_binary_sync(&schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                          "service", s.c_str(), naming_.account_attribute.c_str(), a.c_str(), nullptr);
        secret_value_unref(value);
        if (error) return std::unexpected(take_error(error));
        return {};
    }

    Fallible<void> remove(std::string_view service, std::string_view account) override {
        std::string s(service), a(account);
        GError* error = nullptr;
        secret_password_clear_sync(&schema_, nullptr, &error, "service", s.c_str(), naming_.account_attribute.c_str(),
                                   a.c_str(), nullptr);
        if (error) return std::unexpected(take_error(error));
        return {};
    }

private:
    SecretService* service_;
    CredentialNaming naming_;
    SecretSchema schema_{};
};

}  // namespace

std::unique_ptr<CredentialStore> open_secret_service() {
    return open_secret_service({"com.vornesk.tarnlex.Credential", "account", true, tarnlex_label});
}

std::unique_ptr<CredentialStore> open_secret_service(const CredentialNaming& naming) {
    // Without a session bus libsecret would try to start one; there is nothing to talk to.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return nullptr;
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) {
        if (error) g_error_free(error);
        return nullptr;
    }
    return std::make_unique<SecretServiceStore>(service, naming);
}

}  // namespace tarnlex::platform
