#pragma once
// TCP options that Qt does not expose: the keep-alive timing of a connected socket.

#include <QtGlobal>

#include <chrono>

namespace ostrel {

// Probe an idle connection after 30 s, then every 10 s; after 3 unanswered probes the kernel
// ends the connection and the reader sees an error. A peer or NAT that vanished silently is
// noticed within about a minute, well before the 2 h of the system's defaults.
inline constexpr std::chrono::seconds kKeepAliveIdle{30};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 3;

// Turns on keep-alive with the timing above on a connected TCP socket. Best effort: returns
// false when the descriptor is invalid or the system refused an option.
bool enableTcpKeepAlive(qintptr descriptor);

} // namespace ostrel
