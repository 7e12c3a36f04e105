// The protection key as a Secret Service item, through libsecret's synchronous calls (each runs
// its own main context, so any thread may call them).
//
// The item: label "OstrelDesk", schema "org.ostreldesk.ProtectionKey" with the attributes
// application=ostreldesk and purpose=secret-protection, secret the key as 64 hexadecimal digits,
// in the default collection. Storing with the same attributes replaces an existing item, so two
// processes creating it at once end with one item; each reads it back after storing and uses what
// it read.
#include "keyring_key.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace ostrel::native {
namespace {

constexpr const char *kApplication = "ostreldesk";
constexpr const char *kPurpose = "secret-protection";

const SecretSchema *schema()
{
    static const SecretSchema instance = {
        "org.ostreldesk.ProtectionKey",
        SECRET_SCHEMA_NONE,
        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &instance;
}

// Without a configured session bus GLib would try to start one (X11 autolaunch); a machine without
// one (a server, a service) simply has no keyring.
bool sessionBusConfigured()
{
    if (const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return false;
    struct stat info;
    return stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Errors that say nobody answers for the Secret Service, as opposed to one that answered and
// refused.
bool meansNoKeyring(const GError *error)
{
    if (error->domain == G_DBUS_ERROR)
        return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
               error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
               error->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED || error->code == G_DBUS_ERROR_SPAWN_FAILED ||
               error->code == G_DBUS_ERROR_NO_SERVER || error->code == G_DBUS_ERROR_DISCONNECTED ||
               error->code == G_DBUS_ERROR_FILE_NOT_FOUND;
    // The bus's socket is gone or refuses connections.
    return error->domain == G_IO_ERROR && error->code != G_IO_ERROR_CANCELLED;
}

struct ItemList {
    GList *items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

bool decodeHex(const char *text, unsigned char (&key)[kProtectionKeyLength])
{
    if (!text || std::strlen(text) != 2 * kProtectionKeyLength)
        return false;
    for (std::size_t i = 0; i < kProtectionKeyLength; ++i) {
        const int high = g_ascii_xdigit_value(text[2 * i]);
        const int low = g_ascii_xdigit_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        key[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

// Finds the item; with `load`, unlocks it (the keyring may ask its user) and reads its key.
KeyringAnswer find(bool load, unsigned char (&key)[kProtectionKeyLength])
{
    GError *error = nullptr;
    const int flags = SECRET_SEARCH_ALL | (load ? SECRET_SEARCH_UNLOCK : 0);
    ItemList found{secret_password_search_sync(schema(), SecretSearchFlags(flags), nullptr, &error, "application",
                                               kApplication, "purpose", kPurpose, nullptr)};
    if (error) {
        const bool none = meansNoKeyring(error);
        g_error_free(error);
        return none ? KeyringAnswer::noKeyring : KeyringAnswer::refused;
    }
    if (!found.items)
        return KeyringAnswer::missing;
    if (!load)
        return KeyringAnswer::found;
    // Stores replace, so there is one item; should a keyring keep two, the oldest is the one every
    // process agrees on.
    auto *chosen = static_cast<SecretRetrievable *>(found.items->data);
    for (GList *entry = found.items->next; entry; entry = entry->next) {
        auto *candidate = static_cast<SecretRetrievable *>(entry->data);
        if (secret_retrievable_get_created(candidate) < secret_retrievable_get_created(chosen))
            chosen = candidate;
    }
    SecretValue *value = secret_retrievable_retrieve_secret_sync(chosen, nullptr, &error);
    if (error) {
        g_error_free(error);
        if (value)
            secret_value_unref(value);
        return KeyringAnswer::refused;
    }
    if (!value)
        return KeyringAnswer::refused; // still locked
    const bool decoded = decodeHex(secret_value_get_text(value), key);
    secret_value_unref(value);
    return decoded ? KeyringAnswer::found : KeyringAnswer::refused;
}

} // namespace

KeyringAnswer keyringProtectionKey(KeyringUse use, unsigned char (&key)[kProtectionKeyLength])
{
    if (!sessionBusConfigured())
        return KeyringAnswer::noKeyring;
    const KeyringAnswer answer = find(use != KeyringUse::probe, key);
    if (answer != KeyringAnswer::missing || use != KeyringUse::readOrCreate)
        return answer;

    unsigned char fresh[kProtectionKeyLength];
    if (RAND_bytes(fresh, int(sizeof fresh)) != 1)
        return KeyringAnswer::refused;
    char hex[2 * kProtectionKeyLength + 1];
    for (std::size_t i = 0; i < kProtectionKeyLength; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", fresh[i]);
    OPENSSL_cleanse(fresh, sizeof fresh);
    GError *error = nullptr;
    const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "OstrelDesk", hex,
                                                       nullptr, &error, "application", kApplication, "purpose",
                                                       kPurpose, nullptr);
    OPENSSL_cleanse(hex, sizeof hex);
    if (error) {
        const bool none = meansNoKeyring(error);
        g_error_free(error);
        return none ? KeyringAnswer::noKeyring : KeyringAnswer::refused;
    }
    if (!stored)
        return KeyringAnswer::refused;
    const KeyringAnswer reread = find(true, key);
    return reread == KeyringAnswer::found ? reread : KeyringAnswer::refused;
}

} // namespace ostrel::native
