#include "platform/socket_write.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace ostrel {

qint64 writeToSocketNow(qintptr descriptor, const char *data, qint64 size) {
    if (descriptor < 0) return -1;
    qint64 taken = 0;
    while (taken < size) {
        const ssize_t sent = ::send(int(descriptor), data + taken, size_t(size - taken), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            taken += sent;
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return taken > 0 ? taken : -1;
    }
    return taken;
}

bool limitUnsentBytes(qintptr descriptor, int bytes) {
    if (descriptor < 0) return false;
    return ::setsockopt(int(descriptor), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0;
}

} // namespace ostrel
