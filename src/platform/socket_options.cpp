/*
 * Sets the keep-alive timing on a socket descriptor that the caller keeps owning. Windows takes
 * the switch and both times in one control call, while the other branch sets four separate
 * options.
 */
#include "platform/socket_options.h"

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace ostrel {

#ifdef Q_OS_WIN

bool enableTcpKeepAlive(qintptr descriptor) {
    if (descriptor < 0) return false;
    const auto socket = SOCKET(descriptor);
    tcp_keepalive timing{};
    timing.onoff = 1;
    // This structure counts in milliseconds: 30 s becomes 30000.
    timing.keepalivetime = ULONG(std::chrono::milliseconds(kKeepAliveIdle).count());
    timing.keepaliveinterval = ULONG(std::chrono::milliseconds(kKeepAliveInterval).count());
    DWORD returned = 0;
    const bool ok = WSAIoctl(socket, SIO_KEEPALIVE_VALS, &timing, sizeof timing, nullptr, 0,
                             &returned, nullptr, nullptr) == 0;
    // The probe count is an option only since Windows 10 1703; before it the system sends ten.
#ifdef TCP_KEEPCNT
    const DWORD probes = kKeepAliveProbes;
    // The result is ignored, so a system that refuses the count still gets the timing above.
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char *>(&probes), sizeof probes);
#endif
    return ok;
}

#else

bool enableTcpKeepAlive(qintptr descriptor) {
    if (descriptor < 0) return false;
    const int fd = int(descriptor);
    const int on = 1;
    const int idle = int(kKeepAliveIdle.count());
    const int interval = int(kKeepAliveInterval.count());
    // With no answers, probes go out after 30, 40 and 50 s of silence, and the connection ends at
    // about 60 s.
    const int probes = kKeepAliveProbes;
    bool ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
    // setsockopt stands left of `&& ok` so that each option is tried even after an earlier one
    // failed.
    ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 && ok;
    ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 && ok;
    ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0 && ok;
    return ok;
}

#endif

} // namespace ostrel
