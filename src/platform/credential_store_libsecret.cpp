#include <libsecret/secret.h>

#include <cstdlib>

#include "platform/credential_store.h"

namespace tarnlex::platform {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"com.vornesk.tarnlex.Credential",
                                   SECRET_SCHEMA_NONE,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

class SecretServiceStore : public CredentialStore {
public:
    explicit SecretServiceStore(SecretService* service) : service_(service) {}
    ~SecretServiceStore() override { g_object_unref(service_); }

    Fallible<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
        std::string s(service), a(account);
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                                                    a.c_str(), nullptr);
        if (error) return std::unexpected(take_error(error));
        if (!secret) return std::optional<std::string>();
        std::string out(secret);
        secret_password_free(secret);
        return std::optional<std::string>(std::move(out));
    }

    Fallible<void> write(std::string_view service, std::string_view account, std::string_view secret) override {
        std::string s(service), a(account), v(secret);
        auto label = "Tarnlex " + s + " " + a;
        GError* error = nullptr;
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &error,
                                   "service", s.c_str(), "account", a.c_str(), nullptr);
        if (error) return std::unexpected(take_error(error));
        return {};
    }

    Fallible<void> remove(std::string_view service, std::string_view account) override {
        std::string s(service), a(account);
        GError* error = nullptr;
        secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
        if (error) return std::unexpected(take_error(error));
        return {};
    }

private:
    SecretService* service_;
};

}  // namespace

std::unique_ptr<CredentialStore> open_secret_service() {
    // Without a session bus libsecret would try to start one; there is nothing to talk to.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return nullptr;
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) {
        if (error) g_error_free(error);
        return nullptr;
    }
    return std::make_unique<SecretServiceStore>(service);
}

}  // namespace tarnlex::platform
