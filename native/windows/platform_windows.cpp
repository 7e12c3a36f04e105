#include "platform.h"

#include <windows.h>
#include <bcrypt.h>
#include <malloc.h>

#include <limits>

namespace ostrel::native {
namespace {

std::string toUtf8(const wchar_t *text, int length)
{
    if (length <= 0)
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string out(std::size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring toWide(const char *text)
{
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (size <= 0)
        return {};
    std::wstring out(std::size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out.data(), size);
    out.resize(std::size_t(size) - 1);
    return out;
}

} // namespace

// The process's own environment block (what the C runtime's copy may no longer match once the
// application changes a variable), in UTF-16, so every user and host name survives.
std::optional<std::string> environmentVariable(const char *name)
{
    const std::wstring wideName = toWide(name);
    if (wideName.empty())
        return std::nullopt;
    SetLastError(ERROR_SUCCESS);
    const DWORD needed = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (needed == 0)
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                        : std::optional<std::string>(std::string());
    std::wstring value(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), needed);
    if (length >= needed)
        return std::nullopt; // changed meanwhile; rare enough to count as unset
    return toUtf8(value.data(), int(length));
}

std::string hostName()
{
    // The DNS host name, as the application's own fallback identity reads it.
    wchar_t name[256] = {};
    DWORD length = DWORD(std::size(name));
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &length))
        return {};
    return toUtf8(name, int(length));
}

std::string systemUserName()
{
    wchar_t name[257] = {};
    DWORD length = DWORD(std::size(name));
    if (!GetUserNameW(name, &length) || length == 0)
        return {};
    return toUtf8(name, int(length - 1)); // the count includes the terminating zero
}

bool secureRandom(unsigned char *data, std::size_t length)
{
    while (length > 0) {
        const ULONG chunk = ULONG(std::min<std::size_t>(length, std::numeric_limits<ULONG>::max()));
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        data += chunk;
        length -= chunk;
    }
    return true;
}

void wipe(void *data, std::size_t length)
{
    SecureZeroMemory(data, length);
}

void *alignedAllocate(std::size_t alignment, std::size_t size)
{
    return _aligned_malloc(size == 0 ? 1 : size, alignment);
}

void alignedFree(void *data)
{
    _aligned_free(data);
}

} // namespace ostrel::native
