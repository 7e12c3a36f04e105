/*
 * Thin wrappers over libc and Linux calls for the environment, host and user names, random bytes,
 * wiping and aligned memory.
 */
#include "platform.h"

#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace ostrel::native {

std::optional<std::string> environmentVariable(const char *name)
{
    const char *value = std::getenv(name);
    // An unset variable gives nullopt; one set to nothing gives an empty string.
    if (!value)
        return std::nullopt;
    return std::string(value);
}

std::string hostName()
{
    // Zero-filled, with the last byte withheld from gethostname, so the text is always terminated.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return {};
    return host;
}

std::string systemUserName()
{
    if (const passwd *entry = getpwuid(geteuid()); entry && entry->pw_name)
        return entry->pw_name;
    return {};
}

bool secureRandom(unsigned char *data, std::size_t length)
{
    while (length > 0) {
        const ssize_t got = getrandom(data, length, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        // getrandom may return fewer bytes than asked for, so the loop goes on with the rest.
        data += got;
        length -= std::size_t(got);
    }
    return true;
}

void wipe(void *data, std::size_t length)
{
    // Unlike a plain memset, this is not optimised away when the buffer is not read again.
    explicit_bzero(data, length);
}

void *alignedAllocate(std::size_t alignment, std::size_t size)
{
    // aligned_alloc wants a size that is a multiple of the alignment.
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void alignedFree(void *data)
{
    std::free(data);
}

} // namespace ostrel::native
