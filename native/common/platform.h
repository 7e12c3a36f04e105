// The few things the shared code asks of the operating system, one implementation per backend
// (linux/platform_linux.cpp, windows/platform_windows.cpp). Thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace ostrel::native {

// The environment variable `name` as UTF-8; nothing when it is not set (an empty value is
// returned as an empty string).
std::optional<std::string> environmentVariable(const char *name);

// This machine's host name and the user's login name as UTF-8; empty when the system cannot say.
std::string hostName();
std::string systemUserName();

// Fills `length` bytes from the system's cryptographically secure generator; false when it fails.
bool secureRandom(unsigned char *data, std::size_t length);

// Zeroes memory in a way the compiler may not leave out.
void wipe(void *data, std::size_t length);

// Memory aligned to `alignment` (a power of two, at most 4096); null when exhausted. Freed only
// with alignedFree.
void *alignedAllocate(std::size_t alignment, std::size_t size);
void alignedFree(void *data);

} // namespace ostrel::native
