#pragma once
// The session keys derived from a password, a salt label and the session ID, computed on a
// worker thread and remembered so that each distinct input is derived once per process.

#include "network/aes_gcm.h"

#include <QCoroTask>
#include <QFuture>
#include <QString>

#include <deque>
#include <string_view>

namespace ostrel {

inline constexpr int kSessionKeyIterations = 100'000;

// PBKDF2-HMAC-SHA-256, 100,000 iterations, salt = label ‖ UTF-8 session ID. Blocks for tens of
// milliseconds: worker threads only (or benchmarks).
AesKey deriveSessionKey(const QString &password, std::string_view saltLabel, const QString &sessionId);

// Event thread only. Every lane of a session (and, on the host, the same candidate password on
// the media and control lanes) needs the same key: the cache hands out the derivation that is
// already done or still running instead of starting another. Bounded, so a long-running process
// does not accumulate keys of past sessions. Entries are found by a hash of their inputs, so the
// passwords themselves are not kept.
class SessionKeyCache {
public:
    static constexpr std::size_t kCapacity = 16;

    // The one cache of this process; channels use it unless given another (tests give their own
    // to play two separate peers inside one process).
    static SessionKeyCache &shared();

    // Completes with the key; the PBKDF2 runs on Qt's global thread pool, so the event loop keeps
    // turning meanwhile. A failed derivation is not remembered.
    QCoro::Task<AesKey> derive(QString password, std::string_view saltLabel, QString sessionId);

    // How many derivations this cache has started (hits do not count).
    int derivationsStarted() const noexcept { return m_started; }

private:
    struct Entry {
        QByteArray id;
        QFuture<AesKey> key;
    };
    std::deque<Entry> m_entries; // most recently used first
    int m_started = 0;
};

} // namespace ostrel
