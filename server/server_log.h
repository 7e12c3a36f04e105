#pragma once

#include <string_view>

namespace ostrel::server {

// One line on standard error, prefixed with the UTC time. Callers never pass secrets, tokens or
// passwords: IDs, short session references, addresses and reasons only.
void logLine(std::string_view text);

}  // namespace ostrel::server
