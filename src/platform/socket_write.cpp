#include "platform/socket_write.h"

#include <algorithm>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

namespace ostrel {

#ifdef Q_OS_WIN

// Windows sockets raise no SIGPIPE, and the toolkit's sockets are already non-blocking.
qint64 writeToSocketNow(qintptr descriptor, const char *data, qint64 size) {
    if (descriptor < 0) return -1;
    qint64 taken = 0;
    while (taken < size) {
        const int chunk = int(std::min<qint64>(size - taken, 1 << 30));
        const int sent = ::send(SOCKET(descriptor), data + taken, chunk, 0);
        if (sent > 0) {
            taken += sent;
            continue;
        }
        if (sent == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) break;
        return taken > 0 ? taken : -1;
    }
    return taken;
}

// Windows has no limit on unsent bytes; the kernel's send buffer (Windows sizes it from the
// connection's measured rate) is the only queue below the sender.
bool limitUnsentBytes(qintptr, int) { return false; }

#else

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

#endif

} // namespace ostrel
