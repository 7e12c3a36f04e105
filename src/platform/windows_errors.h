#pragma once
// Windows only: the system's own text for a Win32 error code.

#include <QString>

namespace ostrel {

// The message FormatMessage gives for `code` (GetLastError, WSAGetLastError), without the trailing
// line break; "error N" when the system has no text for it.
QString windowsErrorText(unsigned long code);

} // namespace ostrel
