#include "platform/file_lock.h"

#include <QFile>

#include <utility>

#ifdef Q_OS_WIN
#include "platform/windows_errors.h"

#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace ostrel {

namespace {

#ifdef Q_OS_WIN

QString systemErrorText(DWORD code) { return windowsErrorText(code); }

void closeHandle(qintptr handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

#else

QString systemErrorText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

void closeHandle(qintptr handle) { ::close(int(handle)); }

#endif

} // namespace

ExclusiveFileLock ExclusiveFileLock::tryAcquire(const QString &path) {
#ifdef Q_OS_WIN
    // Appending, never truncating; other processes may still open the file (the log beside the
    // lock is read by tests and support). The handle is not inheritable: a child started by the
    // main window must not keep its lock alive.
    const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {Status::unavailable, -1, systemErrorText(GetLastError())};
    // A lock on a byte range far beyond any content: LockFileEx locks belong to the handle, so a
    // second handle on the same file fails even from this process.
    OVERLAPPED where{};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where))
        return {Status::acquired, reinterpret_cast<qintptr>(file), {}};
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return {Status::heldElsewhere, -1, {}};
    return {Status::unavailable, -1, systemErrorText(error)};
#else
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
#endif
}

ExclusiveFileLock::ExclusiveFileLock(Status status, qintptr handle, QString errorText)
    : m_status(status), m_handle(handle), m_errorText(std::move(errorText)) {}

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock &&other) noexcept
    : m_status(other.m_status), m_handle(std::exchange(other.m_handle, -1)),
      m_errorText(std::move(other.m_errorText)) {
    if (other.m_status == Status::acquired) other.m_status = Status::unavailable;
}

ExclusiveFileLock &ExclusiveFileLock::operator=(ExclusiveFileLock &&other) noexcept {
    if (this != &other) {
        release();
        m_status = other.m_status;
        m_handle = std::exchange(other.m_handle, -1);
        m_errorText = std::move(other.m_errorText);
        if (other.m_status == Status::acquired) other.m_status = Status::unavailable;
    }
    return *this;
}

ExclusiveFileLock::~ExclusiveFileLock() { release(); }

void ExclusiveFileLock::release() noexcept {
    if (m_handle != -1) {
        closeHandle(m_handle);
        m_handle = -1;
    }
    if (m_status == Status::acquired) m_status = Status::unavailable;
}

} // namespace ostrel
