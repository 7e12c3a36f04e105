// Per-user secret protection: AES-256-GCM under a 256-bit key of this user's. Where the desktop's
// keyring (the Secret Service) answers, the key is an item of the keyring; elsewhere (servers,
// minimal desktops) it is kept in a file that only this user can read, in the user's configuration
// folder ("OstrelDesk/secret.key").
//
// Protected form: version byte, 12-byte nonce, ciphertext, 16-byte tag. The version names the key:
// 1 the key file's, 2 the keyring's; each form opens with its own key whatever this machine uses for
// new forms, so forms made before a keyring appeared keep opening (the key file stays), and a
// keyring's forms open again once its keyring answers again. The version byte is authenticated as
// associated data, so it cannot be changed without the tag failing. A form made under another
// user's key, or changed in any byte, fails authentication.
#include "buffer_pool.h"
#include "keyring_key.h"
#include "services.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::native {
namespace {

constexpr std::uint8_t kKeyFileForm = 1;
constexpr std::uint8_t kKeyringForm = 2;
constexpr std::size_t kKeyLength = kProtectionKeyLength;
constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kTagLength = 16;
constexpr std::size_t kOverhead = 1 + kNonceLength + kTagLength;
constexpr const char *kKeyFileName = "secret.key";

// Wiped on every exit path.
struct Key {
    unsigned char bytes[kKeyLength];
    ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// APPDATA when set and not empty (tests point it at a temporary folder), else the XDG
// configuration folder, else ~/.config.
std::string configurationFolder()
{
    if (std::string appData = environment("APPDATA"); !appData.empty())
        return appData;
    if (std::string xdg = environment("XDG_CONFIG_HOME"); !xdg.empty() && xdg.front() == '/')
        return xdg;
    std::string home = environment("HOME");
    if (home.empty()) {
        if (const passwd *entry = getpwuid(geteuid()); entry && entry->pw_dir)
            home = entry->pw_dir;
    }
    if (home.empty())
        return {};
    return home + "/.config";
}

// Creates `path` and any missing parents (new ones private to the user).
bool makeFolders(const std::string &path)
{
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool writeAll(int fd, const unsigned char *data, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= std::size_t(written);
    }
    return true;
}

// Reads the key from an open file after checking that it is ours, private and the right size.
bool readKey(int fd, Key &key)
{
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & 077) != 0 || info.st_size != off_t(kKeyLength))
        return false;
    std::size_t done = 0;
    while (done < kKeyLength) {
        const ssize_t got = read(fd, key.bytes + done, kKeyLength - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += std::size_t(got);
    }
    return true;
}

// Loads this user's key, creating it on first use. The new key is written to a private temporary
// file and linked into place, so a concurrent first use by another process either wins or reads the
// winner's key; nobody ever sees a partly written key. A key file that others could read is
// refused rather than trusted.
bool loadOrCreateKey(Key &key)
{
    const std::string base = configurationFolder();
    if (base.empty())
        return false;
    const std::string folder = base + "/OstrelDesk";
    const std::string path = folder + "/" + kKeyFileName;
    if (!makeFolders(folder))
        return false;

    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            const bool ok = readKey(fd, key);
            close(fd);
            return ok;
        }
        if (errno != ENOENT)
            return false;

        Key fresh;
        if (RAND_bytes(fresh.bytes, int(kKeyLength)) != 1)
            return false;
        std::string temporary = folder + "/.secret.key.XXXXXX";
        const int out = mkostemp(temporary.data(), O_CLOEXEC); // created with mode 0600
        if (out < 0)
            return false;
        const bool written = fchmod(out, 0600) == 0 && writeAll(out, fresh.bytes, kKeyLength) &&
                             fsync(out) == 0;
        close(out);
        const bool linked = written && link(temporary.c_str(), path.c_str()) == 0;
        const int linkError = errno;
        unlink(temporary.c_str());
        if (linked) {
            std::memcpy(key.bytes, fresh.bytes, kKeyLength);
            return true;
        }
        if (!written || linkError != EEXIST)
            return false;
        // Another process created it first: read theirs.
    }
    return false;
}

std::int32_t protectWith(const Key &key, std::uint8_t version, const std::uint8_t *data, std::size_t length,
                         _OstrelBytesNative &out)
{
    std::uint8_t *buffer = takeBuffer(length + kOverhead);
    if (!buffer)
        return OSTRELDESK_STATUS_OUT_OF_MEMORY;
    buffer[0] = version;
    unsigned char *nonce = buffer + 1;
    unsigned char *cipherText = nonce + kNonceLength;
    unsigned char *tag = cipherText + length;
    int produced = 0, finalLength = 0;
    CipherContext context(EVP_CIPHER_CTX_new());
    const bool ok =
        context && RAND_bytes(nonce, int(kNonceLength)) == 1 &&
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
        EVP_EncryptUpdate(context.get(), nullptr, &produced, buffer, 1) == 1 &&
        EVP_EncryptUpdate(context.get(), cipherText, &produced, data, int(length)) == 1 &&
        EVP_EncryptFinal_ex(context.get(), cipherText + produced, &finalLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(kTagLength), tag) == 1;
    if (!ok) {
        releaseBuffer(buffer);
        return OSTRELDESK_STATUS_CRYPTO_FAILURE;
    }
    out.data = buffer;
    out.length = std::int64_t(length + kOverhead);
    return OSTRELDESK_STATUS_OK;
}

std::int32_t unprotectWith(const Key &key, const std::uint8_t *data, std::size_t length, _OstrelBytesNative &out)
{
    const std::size_t plainLength = length - kOverhead;
    const unsigned char *nonce = data + 1;
    const unsigned char *cipherText = nonce + kNonceLength;
    unsigned char tag[kTagLength];
    std::memcpy(tag, cipherText + plainLength, kTagLength);
    std::uint8_t *plain = takeBuffer(plainLength);
    if (!plain)
        return OSTRELDESK_STATUS_OUT_OF_MEMORY;
    int produced = 0, finalLength = 0;
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) != 1 ||
        EVP_DecryptUpdate(context.get(), nullptr, &produced, data, 1) != 1 ||
        EVP_DecryptUpdate(context.get(), plain, &produced, cipherText, int(plainLength)) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(kTagLength), tag) != 1) {
        releaseBuffer(plain); // wiped on release
        return OSTRELDESK_STATUS_CRYPTO_FAILURE;
    }
    if (EVP_DecryptFinal_ex(context.get(), plain + produced, &finalLength) != 1) {
        releaseBuffer(plain);
        return OSTRELDESK_STATUS_NOT_AUTHENTIC;
    }
    out.data = plain;
    out.length = std::int64_t(plainLength);
    return OSTRELDESK_STATUS_OK;
}

class LocalSecretProtector final : public SecretProtector {
public:
    std::int32_t protect(const std::uint8_t *data, std::size_t length,
                         _OstrelBytesNative &out) override
    {
        if (!data || length == 0 || length > std::size_t(INT32_MAX) - kOverhead)
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        Key key;
        switch (keyringProtectionKey(KeyringUse::readOrCreate, key.bytes)) {
        case KeyringAnswer::found:
            return protectWith(key, kKeyringForm, data, length, out);
        case KeyringAnswer::noKeyring:
            break;
        case KeyringAnswer::missing:
        case KeyringAnswer::refused:
            // A keyring that answers but stays locked is the user's refusal: never a silent key file.
            return OSTRELDESK_STATUS_KEY_UNAVAILABLE;
        }
        if (!loadOrCreateKey(key))
            return OSTRELDESK_STATUS_KEY_UNAVAILABLE;
        return protectWith(key, kKeyFileForm, data, length, out);
    }

    std::int32_t unprotect(const std::uint8_t *data, std::size_t length,
                           _OstrelBytesNative &out) override
    {
        if (!data || length == 0 || length > std::size_t(INT32_MAX))
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        if (length <= kOverhead || (data[0] != kKeyFileForm && data[0] != kKeyringForm))
            return OSTRELDESK_STATUS_NOT_AUTHENTIC;
        Key key;
        if (data[0] == kKeyringForm) {
            switch (keyringProtectionKey(KeyringUse::read, key.bytes)) {
            case KeyringAnswer::found:
                return unprotectWith(key, data, length, out);
            case KeyringAnswer::missing:
                return OSTRELDESK_STATUS_NOT_AUTHENTIC; // its key was removed: it can never open
            case KeyringAnswer::noKeyring:
            case KeyringAnswer::refused:
                return OSTRELDESK_STATUS_KEY_UNAVAILABLE;
            }
        }
        if (!loadOrCreateKey(key))
            return OSTRELDESK_STATUS_KEY_UNAVAILABLE;
        return unprotectWith(key, data, length, out);
    }

    std::int32_t kind() override
    {
        Key unused;
        return keyringProtectionKey(KeyringUse::probe, unused.bytes) == KeyringAnswer::noKeyring
                   ? OSTRELDESK_PROTECTION_KEY_FILE
                   : OSTRELDESK_PROTECTION_DESKTOP_KEYRING;
    }
};

} // namespace

SecretProtector &localSecretProtector()
{
    static LocalSecretProtector instance;
    return instance;
}

} // namespace ostrel::native
