#pragma once
// Writing to a connected, non-blocking TCP socket without the toolkit's write buffer in between.

#include <QtGlobal>

namespace ostrel {

// Hands as much of `data` to the kernel as it takes now, without blocking and without raising
// SIGPIPE. Returns the number of bytes taken (0 when the send buffer is full), or -1 when the
// socket reported an error; the caller then hands the rest to its socket object, which reports
// the error in its own way.
qint64 writeToSocketNow(qintptr descriptor, const char *data, qint64 size);

// Keeps at most about `bytes` of written data waiting unsent in the kernel (TCP_NOTSENT_LOWAT):
// past it, writes are refused for now and the socket is reported writable only once the kernel
// caught up. What a sender could queue beyond that stays with the sender, where it can still
// choose what goes next. Best effort: false when the system refused the option.
bool limitUnsentBytes(qintptr descriptor, int bytes);

} // namespace ostrel
