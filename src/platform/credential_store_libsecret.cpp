/*
 * Stores, looks up and deletes secrets in the Secret Service through libsecret's synchronous
 * calls. open_secret_service() connects and returns a store; each store call builds a table with
 * the service and account, passes it to libsecret with the store's schema, and turns a GError into
 * the failure text. The schema points into the naming strings held by the same store, so the two
 * must live and stay together.
 */
#include <libsecret/secret.h>

#include <cstdlib>

#include "platform/credential_store.h"

namespace tarnlex::platform {

namespace {

std::string tarnlex_label(std::string_view service, std::string_view account) {
    return "Tarnlex " + std::string(service) + " " + std::string(account);
}

// Takes over the error: the message is copied before the GError is freed, so the caller must not
// use the pointer again. A null error gives "unknown error".
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// An attribute table owned by the caller's scope.
struct Attributes {
    Attributes(std::string_view service, const std::string& account_attribute, std::string_view account)
        : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
        // The table releases keys and values with g_free, so even the literal key needs a heap
        // copy. g_strndup also adds the terminator that a string_view may lack.
        g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
        g_hash_table_insert(table, g_strdup(account_attribute.c_str()), g_strndup(account.data(), account.size()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* table;
};

class SecretServiceStore : public CredentialStore {
public:
    // Takes over the caller's reference to the service; the destructor gives it back.
    SecretServiceStore(SecretService* service, CredentialNaming naming) : service_(service), naming_(std::move(naming)) {
        // libsecret keeps the pointers; the strings live as long as this store.
        schema_.name = naming_.schema.c_str();
        schema_.flags = SECRET_SCHEMA_NONE;
        schema_.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // The remaining entries stay zero from schema_{}, and the null name after this one ends
        // the list for libsecret.
        schema_.attributes[1] = {naming_.account_attribute.c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING};
    }
    ~SecretServiceStore() override { g_object_unref(service_); }

    Fallible<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
        Attributes attributes(service, naming_.account_attribute, account);
        GError* error = nullptr;
        SecretValue* value = secret_service_lookup_sync(service_, schema(), attributes.table, nullptr, &error);
        // A null value means either a failure or no such item, so the error has to be looked at
        // first.
        if (error) return std::unexpected(take_error(error));
        if (!value) return std::optional<std::string>();
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // Built with the explicit length, so zero bytes inside the secret survive, and copied
        // before the value is released.
        std::string out(bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);
        return std::optional<std::string>(std::move(out));
    }

    Fallible<void> write(std::string_view service, std::string_view account, std::string_view secret) override {
        Attributes attributes(service, naming_.account_attribute, account);
        // Called without a null check: a naming used for writing must supply a label function,
        // while read and remove do without it.
        const auto label = naming_.label(service, account);
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GError* error = nullptr;
        secret_service_store_sync(service_, schema(), attributes.table, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                  nullptr, &error);
        secret_value_unref(value);
        if (error) return std::unexpected(take_error(error));
        return {};
    }

    Fallible<void> remove(std::string_view service, std::string_view account) override {
        Attributes attributes(service, naming_.account_attribute, account);
        GError* error = nullptr;
        secret_service_clear_sync(service_, schema(), attributes.table, nullptr, &error);
        // The call's own result is ignored because it is also false when nothing matched; only a
        // set error counts as failure.
        if (error) return std::unexpected(take_error(error));
        return {};
    }

private:
    // With a null schema libsecret matches on the attributes alone.
    const SecretSchema* schema() const { return naming_.schema.empty() ? nullptr : &schema_; }

    SecretService* service_;
    CredentialNaming naming_;
    SecretSchema schema_{};
};

}  // namespace

std::unique_ptr<CredentialStore> open_secret_service() {
    return open_secret_service({"com.vornesk.tarnlex.Credential", "account", tarnlex_label});
}

std::unique_ptr<CredentialStore> open_secret_service(const CredentialNaming& naming) {
    // Without a session bus libsecret would try to start one; there is nothing to talk to.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return nullptr;
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    // A service that can't be reached ends like a missing bus, as a null store without a reason.
    if (!service) {
        if (error) g_error_free(error);
        return nullptr;
    }
    return std::make_unique<SecretServiceStore>(service, naming);
}

}  // namespace tarnlex::platform
