/*
 * Asks Windows for the text of an error code, copies it into a QString and falls back to the
 * number.
 */
#include "platform/windows_errors.h"

#include <windows.h>

namespace ostrel {

QString windowsErrorText(unsigned long code) {
    wchar_t *text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, DWORD(code), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString message = length ? QString::fromWCharArray(text, int(length)).trimmed()
                             : QStringLiteral("error %1").arg(code);
    // Null after a failed lookup, which LocalFree accepts.
    LocalFree(text);
    return message;
}

} // namespace ostrel
