#include "identity.h"

#include "platform.h"
#include "utf8.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace ostrel::native {
namespace {

bool isNineDigits(const std::string &value)
{
    if (value.size() != 9)
        return false;
    for (const char c : value)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// USERNAME as given (an empty value stays empty), USER as its stand-in, then the system's word.
std::string userName()
{
    if (std::optional<std::string> name = environmentVariable("USERNAME"))
        return *name;
    if (std::optional<std::string> name = environmentVariable("USER"))
        return *name;
    if (std::string name = systemUserName(); !name.empty())
        return name;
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
    return texts.insert(std::move(value)).first->c_str();
}

} // namespace

const char *localId()
{
    const std::optional<std::string> configured = environmentVariable("OSTRELDESK_PEER_ID");
    if (configured && isNineDigits(*configured))
        return intern(*configured);
    const std::uint32_t h = fnv1a31(utf8ToUtf16(hostName() + ":" + userName()));
    return intern(std::to_string(h % 900000000u + 100000000u));
}

const char *temporaryPassword()
{
    static const std::string password = [] {
        static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        unsigned char random[8];
        if (!secureRandom(random, sizeof random))
            return std::string();
        std::string text;
        for (unsigned char byte : random)
            text.push_back(kAlphabet[byte & 0x1f]); // 32 symbols: the low five bits, uniformly
        wipe(random, sizeof random);
        return text;
    }();
    return password.c_str();
}

} // namespace ostrel::native
