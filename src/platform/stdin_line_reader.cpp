#include "platform/stdin_line_reader.h"

#include "base/errors.h"

#include <QMetaObject>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef Q_OS_WIN
#include "platform/windows_errors.h"

#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace ostrel {

namespace {

const QString kNotUtf8 = QStringLiteral("Standard input is not valid UTF-8");

#ifndef Q_OS_WIN
QString systemErrorText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }
#endif

std::optional<QString> decodeStrictUtf8(const QByteArray &bytes) {
    // ConvertInitialBom keeps a leading U+FEFF as text: every line is taken byte for byte.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// Splits a byte stream at "\n", "\r\n" and a lone "\r". A "\r" ends its line at once (a
// terminal or a writer that waits after "\r" must not stall the line); a "\n" right after it
// is then swallowed, even when it arrives in the next chunk.
class LineSplitter {
public:
    template <typename OnLine>
    void feed(const char *data, qsizetype size, OnLine &&onLine) {
        for (qsizetype i = 0; i < size; ++i) {
            const char c = data[i];
            if (m_afterCarriageReturn) {
                m_afterCarriageReturn = false;
                if (c == '\n') continue;
            }
            if (c == '\n' || c == '\r') {
                m_afterCarriageReturn = c == '\r';
                onLine(std::exchange(m_partial, {}));
            } else {
                m_partial.append(c);
            }
        }
    }
    // The unterminated rest at the end of the input, if any.
    std::optional<QByteArray> finish() {
        if (m_partial.isEmpty()) return std::nullopt;
        return std::exchange(m_partial, {});
    }

private:
    QByteArray m_partial;
    bool m_afterCarriageReturn = false;
};

} // namespace

// Shared by the event thread and the reader thread; everything below `mutex` is guarded by it.
struct StdinLineReader::Shared {
#ifdef Q_OS_WIN
    HANDLE thread = nullptr; // the reader thread, whose blocking read the owner's stop cancels
#else
    int wakeRead = -1;  // closed by the owner's stop: the reader thread's poll then returns
    int wakeWrite = -1;
#endif
    std::mutex mutex;
    StdinLineReader *target = nullptr; // null once the owner is gone or cancelled
    bool deliveryPosted = false;
    std::deque<QString> lines;
    bool ended = false;
    std::optional<QString> failure;

    ~Shared() {
#ifdef Q_OS_WIN
        if (thread) CloseHandle(thread);
#else
        if (wakeRead >= 0) ::close(wakeRead);
        if (wakeWrite >= 0) ::close(wakeWrite);
#endif
    }

    // Reader thread: hands over what was read and asks the event thread to pick it up once.
    // Returns false when nobody is listening any more.
    bool publish(std::deque<QString> newLines, bool end, std::optional<QString> newFailure) {
        std::lock_guard lock(mutex);
        if (!target) return false;
        for (auto &line : newLines) lines.push_back(std::move(line));
        if (end) ended = true;
        if (newFailure) failure = std::move(newFailure);
        if (!deliveryPosted) {
            deliveryPosted = true;
            // Posted while holding the mutex: the owner's destructor takes the mutex before it
            // goes, and ~QObject then discards this event if it was not yet delivered.
            StdinLineReader *reader = target;
            QMetaObject::invokeMethod(reader, [reader] { reader->deliver(); },
                                      Qt::QueuedConnection);
        }
        return true;
    }
};

StdinLineReader::StdinLineReader(int descriptor, QObject *parent)
    : QObject(parent), m_shared(std::make_shared<Shared>()) {
    m_shared->target = this;
#ifndef Q_OS_WIN
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        m_failure = QStringLiteral("Standard input reader could not start: %1")
                        .arg(systemErrorText(errno));
        return;
    }
    m_shared->wakeRead = wake[0];
    m_shared->wakeWrite = wake[1];
#endif
    try {
        std::thread(&StdinLineReader::readLoop, m_shared, descriptor).detach();
    } catch (const std::system_error &error) {
        m_failure = QStringLiteral("Standard input reader could not start: %1")
                        .arg(QString::fromLocal8Bit(error.what()));
    }
}

StdinLineReader::~StdinLineReader() { stopThread(); }

void StdinLineReader::stopThread() {
    std::lock_guard lock(m_shared->mutex);
    m_shared->target = nullptr;
#ifdef Q_OS_WIN
    // Ends a read the thread is blocked in; a read it has not begun yet ends when input comes,
    // and the thread then finds nobody listening and exits.
    if (m_shared->thread) CancelSynchronousIo(m_shared->thread);
#else
    // Closing the write end makes the wake pipe readable (end of file) for the reader thread's
    // poll; the thread then exits and drops its reference to the shared state.
    if (m_shared->wakeWrite >= 0) {
        ::close(m_shared->wakeWrite);
        m_shared->wakeWrite = -1;
    }
#endif
}

void StdinLineReader::cancel() {
    if (m_cancelled) return;
    m_cancelled = true;
    stopThread();
    m_lines.clear();
    m_waiter.wake(); // may resume a waiting nextLine, which returns nullopt; nothing follows
}

void StdinLineReader::deliver() {
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->deliveryPosted = false;
        for (auto &line : m_shared->lines) m_lines.push_back(std::move(line));
        m_shared->lines.clear();
        if (m_shared->ended) m_ended = true;
        if (m_shared->failure && !m_failure) m_failure = m_shared->failure;
    }
    m_waiter.wake(); // may resume (and let the waiter destroy) this reader: nothing follows
}

QCoro::Task<std::optional<QString>> StdinLineReader::nextLine(QDeadlineTimer deadline) {
    for (;;) {
        if (m_cancelled) co_return std::nullopt;
        if (!m_lines.empty()) {
            QString line = std::move(m_lines.front());
            m_lines.pop_front();
            co_return line;
        }
        if (m_failure) throw OstrelError(*m_failure);
        if (m_ended) co_return std::nullopt;
        const bool woken = co_await m_waiter.wait(deadline);
        if (!woken) throw TimeoutError(QStringLiteral("Timed out waiting for standard input"));
    }
}

namespace {
// What the reader thread's blocking read gives besides a byte count (0 at the end of the input).
constexpr qint64 kFailed = -1;  // the system's text is in `error`
constexpr qint64 kStopped = -2; // the owner stopped listening
} // namespace

#ifdef Q_OS_WIN

qint64 StdinLineReader::readSome(Shared &shared, int descriptor, char *buffer, qint64 size,
                                 QString *error) {
    {
        std::lock_guard lock(shared.mutex);
        if (!shared.target) return kStopped;
        if (!shared.thread)
            DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                            &shared.thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
    }
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    // No standard input at all: the same as an empty one.
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return 0;
    for (;;) {
        DWORD count = 0;
        if (ReadFile(handle, buffer, DWORD(size), &count, nullptr)) {
            if (count > 0 || GetFileType(handle) != FILE_TYPE_PIPE) return qint64(count);
            continue; // a zero-length message on a pipe is not the end
        }
        const DWORD code = GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
        if (code == ERROR_OPERATION_ABORTED) {
            std::lock_guard lock(shared.mutex);
            if (!shared.target) return kStopped;
            continue;
        }
        *error = windowsErrorText(code);
        return kFailed;
    }
}

#else

qint64 StdinLineReader::readSome(Shared &shared, int descriptor, char *buffer, qint64 size,
                                 QString *error) {
    for (;;) {
        pollfd fds[2] = {{descriptor, POLLIN, 0}, {shared.wakeRead, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            *error = systemErrorText(errno);
            return kFailed;
        }
        if (fds[1].revents != 0) return kStopped;
        // No standard input at all (the descriptor is closed): the same as an empty one.
        if (fds[0].revents & POLLNVAL) return 0;
        if (fds[0].revents == 0) continue;
        const ssize_t count = ::read(descriptor, buffer, size_t(size));
        if (count >= 0) return count;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        *error = systemErrorText(errno);
        return kFailed;
    }
}

#endif

void StdinLineReader::readLoop(std::shared_ptr<Shared> shared, int descriptor) {
    LineSplitter splitter;
    std::optional<QString> failure;
    std::deque<QString> lines;
    auto addLine = [&](QByteArray bytes) {
        if (failure) return;
        auto text = decodeStrictUtf8(bytes);
        if (!text) failure = kNotUtf8;
        else lines.push_back(std::move(*text));
    };

    char buffer[16 * 1024];
    for (;;) {
        QString error;
        const qint64 count = readSome(*shared, descriptor, buffer, sizeof buffer, &error);
        if (count == kStopped) return; // the owner stopped listening
        if (count < 0) {
            shared->publish({}, true, QStringLiteral("Standard input failed: %1").arg(error));
            return;
        }
        const bool end = count == 0;
        if (end) {
            if (auto rest = splitter.finish()) addLine(std::move(*rest));
        } else {
            splitter.feed(buffer, count, addLine);
        }
        if (lines.empty() && !failure && !end) continue;
        const bool finished = end || failure.has_value();
        const bool listening = shared->publish(std::exchange(lines, {}), finished, failure);
        if (!listening || finished) return;
    }
}

} // namespace ostrel
