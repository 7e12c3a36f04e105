// Per-user secret protection through DPAPI: the system encrypts under a key of the logged-on user
// (derived from the user's credentials), so only that user on this machine, or the user's roaming
// profile, can unprotect. The protected form is DPAPI's own blob. A fixed entropy value binds it to
// this program as well: another program of the same user that calls CryptUnprotectData on a stored
// password without knowing it gets nothing.
#include "buffer_pool.h"
#include "services.h"

#include <windows.h>
#include <dpapi.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace ostrel::native {
namespace {

constexpr char kEntropy[] = "OstrelDesk protected secret 1";

DATA_BLOB entropy()
{
    return {DWORD(sizeof kEntropy - 1),
            reinterpret_cast<BYTE *>(const_cast<char *>(kEntropy))};
}

// What DPAPI takes: at least one byte, at most what a record's length says.
bool fits(const std::uint8_t *data, std::size_t length)
{
    return data && length > 0 && length <= std::size_t(std::numeric_limits<std::int32_t>::max());
}

DATA_BLOB blob(const std::uint8_t *data, std::size_t length)
{
    return {DWORD(length), const_cast<BYTE *>(data)};
}

bool outOfMemory(DWORD error)
{
    return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY ||
           error == DWORD(E_OUTOFMEMORY);
}

// Copies DPAPI's result into a buffer of ours and frees DPAPI's, wiping it when it was clear text.
std::int32_t takeResult(DATA_BLOB &result, bool clearText, _OstrelBytesNative &out)
{
    std::uint8_t *buffer = takeBuffer(result.cbData);
    if (buffer)
        std::memcpy(buffer, result.pbData, result.cbData);
    if (clearText)
        SecureZeroMemory(result.pbData, result.cbData);
    LocalFree(result.pbData);
    if (!buffer)
        return OSTRELDESK_STATUS_OUT_OF_MEMORY;
    out.data = buffer;
    out.length = std::int64_t(result.cbData);
    return OSTRELDESK_STATUS_OK;
}

class DpapiSecretProtector final : public SecretProtector {
public:
    std::int32_t protect(const std::uint8_t *data, std::size_t length,
                         _OstrelBytesNative &out) override
    {
        if (!fits(data, length))
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        DATA_BLOB in = blob(data, length), extra = entropy(), result{};
        if (!CryptProtectData(&in, L"OstrelDesk", &extra, nullptr, nullptr,
                              CRYPTPROTECT_UI_FORBIDDEN, &result))
            return outOfMemory(GetLastError()) ? OSTRELDESK_STATUS_OUT_OF_MEMORY
                                               : OSTRELDESK_STATUS_CRYPTO_FAILURE;
        return takeResult(result, false, out);
    }

    std::int32_t unprotect(const std::uint8_t *data, std::size_t length,
                           _OstrelBytesNative &out) override
    {
        if (!fits(data, length))
            return OSTRELDESK_STATUS_INVALID_ARGUMENT;
        DATA_BLOB in = blob(data, length), extra = entropy(), result{};
        // DPAPI does not say why a blob fails: damaged, another user's, another program's or not
        // a blob at all are one answer.
        if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                &result))
            return outOfMemory(GetLastError()) ? OSTRELDESK_STATUS_OUT_OF_MEMORY
                                               : OSTRELDESK_STATUS_NOT_AUTHENTIC;
        return takeResult(result, true, out);
    }

    std::int32_t kind() override { return OSTRELDESK_PROTECTION_WINDOWS_USER; }
};

} // namespace

SecretProtector &dpapiSecretProtector()
{
    static DpapiSecretProtector instance;
    return instance;
}

} // namespace ostrel::native
