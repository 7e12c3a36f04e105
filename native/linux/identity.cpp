/*
 * Produces a nine-digit number for this machine and user and a random eight-character password,
 * both as C strings the caller must not free. The number is OSTRELDESK_PEER_ID when that is
 * exactly nine digits, otherwise a hash of host and user name, so it repeats as long as those stay
 * the same. It is worked out on every call, while the password is drawn once per process.
 */
#include "identity.h"

#include "utf8.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace ostrel::native {
namespace {

bool isNineDigits(const char *value)
{
    if (!value)
        return false;
    int n = 0;
    // A tenth digit fails at n = 9, so an overlong value is not read to its end.
    for (; value[n]; ++n)
        if (value[n] < '0' || value[n] > '9' || n >= 9)
            return false;
    return n == 9;
}

std::string userName()
{
    if (const char *name = std::getenv("USERNAME"))
        return name;
    if (const char *name = std::getenv("USER"))
        return name;
    if (const passwd *entry = getpwuid(geteuid()); entry && entry->pw_name)
        return entry->pw_name;
    return "user";
}

// 32-bit FNV-1a over UTF-16 code units, kept to 31 bits after every step.
std::uint32_t fnv1a31(const std::u16string &units)
{
    std::uint32_t h = 0x811C9DC5u;
    for (char16_t u : units)
        h = ((h ^ u) * 16777619u) & 0x7FFFFFFFu;
    return h;
}

// Returned texts must outlive any later change of the environment, so every distinct value is kept
// for the life of the library.
const char *intern(std::string value)
{
    static std::mutex mutex;
    static std::set<std::string> texts;
    std::lock_guard lock(mutex);
    // Set nodes do not move on later inserts, so earlier pointers stay valid, and equal texts
    // share one pointer.
    return texts.insert(std::move(value)).first->c_str();
}

} // namespace

const char *localId()
{
    const char *configured = std::getenv("OSTRELDESK_PEER_ID");
    if (isNineDigits(configured))
        return intern(configured);
    char host[HOST_NAME_MAX + 1] = {};
    // The last byte is left out of the size and stays zero, so a truncated name is still
    // terminated.
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    const std::uint32_t h = fnv1a31(utf8ToUtf16(std::string(host) + ":" + userName()));
    // Maps the hash to 100000000..999999999, so there is no leading zero: 2147483647 leaves
    // 347483647 and becomes 447483647.
    return intern(std::to_string(h % 900000000u + 100000000u));
}

const char *temporaryPassword()
{
    static const std::string password = [] {
        static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        unsigned char random[8];
        if (RAND_bytes(random, sizeof random) != 1 &&
            getrandom(random, sizeof random, 0) != ssize_t(sizeof random))
            return std::string();
        std::string text;
        for (unsigned char byte : random)
            text.push_back(kAlphabet[byte & 0x1f]); // 32 symbols: the low five bits, uniformly
        OPENSSL_cleanse(random, sizeof random);
        return text;
    }();
    return password.c_str();
}

} // namespace ostrel::native
