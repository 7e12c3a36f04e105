#include "network/session_key_cache.h"

#include <QCoroFuture>
#include <QCryptographicHash>
#include <QPromise>
#include <QThreadPool>

#include <openssl/crypto.h>

#include <exception>
#include <memory>

namespace ostrel {

namespace {

// Length-prefixed fields, so that ("ab", "c") and ("a", "bc") never share an entry.
QByteArray entryId(const QByteArray &password, std::string_view label, const QByteArray &sessionId) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (QByteArrayView field : {QByteArrayView(password), QByteArrayView(label.data(), qsizetype(label.size())),
                                 QByteArrayView(sessionId)}) {
        const quint64 size = quint64(field.size());
        hash.addData(QByteArrayView(reinterpret_cast<const char *>(&size), sizeof size));
        hash.addData(field);
    }
    return hash.result();
}

} // namespace

AesKey deriveSessionKey(const QString &password, std::string_view saltLabel, const QString &sessionId) {
    QByteArray salt(saltLabel.data(), qsizetype(saltLabel.size()));
    salt += sessionId.toUtf8();
    return pbkdf2Sha256(password.toUtf8(), salt, kSessionKeyIterations);
}

SessionKeyCache &SessionKeyCache::shared() {
    static SessionKeyCache cache;
    return cache;
}

QCoro::Task<AesKey> SessionKeyCache::derive(QString password, std::string_view saltLabel, QString sessionId) {
    const QByteArray id = entryId(password.toUtf8(), saltLabel, sessionId.toUtf8());
    QFuture<AesKey> future;
    auto found = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry &e) { return e.id == id; });
    if (found != m_entries.end()) {
        future = found->key;
        Entry entry = std::move(*found);
        m_entries.erase(found);
        m_entries.push_front(std::move(entry));
    } else {
        auto promise = std::make_shared<QPromise<AesKey>>();
        future = promise->future();
        promise->start();
        ++m_started;
        // The label is a build constant, but copy it anyway: the job must not depend on the
        // caller's storage.
        std::string label(saltLabel);
        QThreadPool::globalInstance()->start([promise, password, label, sessionId] {
            try {
                promise->addResult(deriveSessionKey(password, label, sessionId));
            } catch (const std::exception &) {
                promise->setException(std::current_exception());
            }
            // The pool's threads end at exit after OpenSSL has cleaned up, too late for OpenSSL
            // to free what it keeps per thread: nothing of it is kept between jobs.
            OPENSSL_thread_stop();
            promise->finish();
        });
        m_entries.push_front(Entry{id, future});
        while (m_entries.size() > kCapacity) m_entries.pop_back();
    }

    try {
        const AesKey key = co_await future;
        co_return key;
    } catch (const std::exception &) {
        // Forget the failure so that the next attempt derives again.
        std::erase_if(m_entries, [&](const Entry &e) { return e.id == id; });
        throw;
    }
}

} // namespace ostrel
