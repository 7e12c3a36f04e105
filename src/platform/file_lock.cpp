#include "platform/file_lock.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ostrel {

namespace {
QString systemErrorText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }
} // namespace

ExclusiveFileLock ExclusiveFileLock::tryAcquire(const QString &path) {
    const QByteArray nativePath = QFile::encodeName(path);
    // O_CLOEXEC: a host-session child started by the main window must not inherit (and so keep)
    // the main window's lock.
    const int descriptor =
        ::open(nativePath.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) return {Status::unavailable, -1, systemErrorText(errno)};

    // flock rather than fcntl record locks: fcntl locks are per process, so they would neither
    // stop a second attempt from this process nor survive closing any other descriptor of the file.
    int result;
    do {
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return {Status::acquired, descriptor, {}};

    const int error = errno;
    ::close(descriptor);
    if (error == EWOULDBLOCK) return {Status::heldElsewhere, -1, {}};
    return {Status::unavailable, -1, systemErrorText(error)};
}

ExclusiveFileLock::ExclusiveFileLock(Status status, int descriptor, QString errorText)
    : m_status(status), m_descriptor(descriptor), m_errorText(std::move(errorText)) {}

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock &&other) noexcept
    : m_status(other.m_status), m_descriptor(std::exchange(other.m_descriptor, -1)),
      m_errorText(std::move(other.m_errorText)) {
    if (other.m_status == Status::acquired) other.m_status = Status::unavailable;
}

ExclusiveFileLock &ExclusiveFileLock::operator=(ExclusiveFileLock &&other) noexcept {
    if (this != &other) {
        release();
        m_status = other.m_status;
        m_descriptor = std::exchange(other.m_descriptor, -1);
        m_errorText = std::move(other.m_errorText);
        if (other.m_status == Status::acquired) other.m_status = Status::unavailable;
    }
    return *this;
}

ExclusiveFileLock::~ExclusiveFileLock() { release(); }

void ExclusiveFileLock::release() noexcept {
    if (m_descriptor >= 0) {
        ::close(m_descriptor);
        m_descriptor = -1;
    }
    if (m_status == Status::acquired) m_status = Status::unavailable;
}

} // namespace ostrel
