#include "platform/stdin_line_reader.h"

#include "base/errors.h"
#include "support/coro_test.h"

#include <QTemporaryFile>
#include <gtest/gtest.h>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include <vector>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinFor;

// A pipe whose read end feeds the reader; the test writes and closes the other end.
class Pipe {
public:
    Pipe() {
#ifdef Q_OS_WIN
        if (::_pipe(m_fds, 64 * 1024, _O_BINARY | _O_NOINHERIT) != 0) throw std::runtime_error("_pipe failed");
#else
        if (::pipe2(m_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
#endif
    }
    ~Pipe() {
        closeWriter();
        ::close(m_fds[0]);
    }
    int readEnd() const { return m_fds[0]; }
    void write(const QByteArray &bytes) {
        ASSERT_EQ(::write(m_fds[1], bytes.constData(), unsigned(bytes.size())), bytes.size());
    }
    void closeWriter() {
        if (m_fds[1] >= 0) ::close(std::exchange(m_fds[1], -1));
    }
    // What is still in the pipe, read without waiting.
    QByteArray unread() const {
        QByteArray bytes;
        for (;;) {
#ifdef Q_OS_WIN
            DWORD available = 0;
            const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(m_fds[0]));
            if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
#else
            pollfd fd{m_fds[0], POLLIN, 0};
            if (::poll(&fd, 1, 0) != 1 || !(fd.revents & POLLIN)) break;
#endif
            char buffer[256];
            const auto n = ::read(m_fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            bytes.append(buffer, n);
        }
        return bytes;
    }

private:
    int m_fds[2] = {-1, -1};
};

QCoro::Task<std::vector<QString>> readAll(StdinLineReader &reader) {
    std::vector<QString> lines;
    for (;;) {
        auto line = co_await reader.nextLine(QDeadlineTimer(5s));
        if (!line) break;
        lines.push_back(*line);
    }
    co_return lines;
}

struct SplitCase {
    std::vector<QByteArray> chunks; // written one by one, with a pause between them
    std::vector<QString> lines;
};

TEST(StdinLineReader, SplitsAtEveryKindOfLineEndAcrossChunks) {
    const SplitCase cases[] = {
        {{"one\ntwo\r\nthree\rfour\n"}, {"one", "two", "three", "four"}},
        // A "\r" at the end of one read and its "\n" at the start of the next make one line end.
        {{"one\r", "\ntwo\n"}, {"one", "two"}},
        {{"\n\n"}, {"", ""}},
        {{"par", "tial ", "line\n"}, {"partial line"}},
        // Text after the last line end still counts when the input ends.
        {{"last without end"}, {"last without end"}},
        // A multi-byte character cut between two reads.
        {{"contrase\xc3", "\xb1" "a\n"}, {QString::fromUtf8("contraseña")}},
        {{}, {}},
    };
    for (const auto &c : cases) {
        Pipe pipe;
        StdinLineReader reader(pipe.readEnd());
        for (const auto &chunk : c.chunks) {
            pipe.write(chunk);
            spinFor(20ms);
        }
        pipe.closeWriter();
        EXPECT_EQ(runTask(readAll(reader)), c.lines);
    }
}

TEST(StdinLineReader, MalformedUtf8FailsTheReaderAfterTheGoodLines) {
    Pipe pipe;
    StdinLineReader reader(pipe.readEnd());
    pipe.write("good\n\xff\xfe bad\nnever\n");
    EXPECT_EQ(runTask(reader.nextLine(QDeadlineTimer(5s))), QString("good"));
    EXPECT_THROW(runTask(reader.nextLine(QDeadlineTimer(5s))), OstrelError);
    EXPECT_THROW(runTask(reader.nextLine(QDeadlineTimer(5s))), OstrelError);
}

TEST(StdinLineReader, TimeOutLeavesTheReaderUsable) {
    Pipe pipe;
    StdinLineReader reader(pipe.readEnd());
    EXPECT_THROW(runTask(reader.nextLine(QDeadlineTimer(100ms))), TimeoutError);
    pipe.write("late\n");
    EXPECT_EQ(runTask(reader.nextLine(QDeadlineTimer(5s))), QString("late"));
    pipe.closeWriter();
    EXPECT_EQ(runTask(reader.nextLine(QDeadlineTimer(5s))), std::nullopt);
    EXPECT_EQ(runTask(reader.nextLine(QDeadlineTimer(5s))), std::nullopt);
}

TEST(StdinLineReader, CancelEndsAWaitingLineAndStopsReading) {
    Pipe pipe;
    StdinLineReader reader(pipe.readEnd());
    std::optional<std::optional<QString>> result;
    auto waiting = [](StdinLineReader &r, auto *out) -> QCoro::Task<void> {
        out->emplace(co_await r.nextLine());
    }(reader, &result);
    spinFor(20ms);
    reader.cancel();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::nullopt);

    // The reader thread has let go of the descriptor: what comes later stays in the pipe.
    spinFor(50ms);
    pipe.write("for someone else\n");
    spinFor(50ms);
    EXPECT_EQ(pipe.unread(), "for someone else\n");
    EXPECT_EQ(runTask(reader.nextLine(QDeadlineTimer(1s))), std::nullopt);
}

TEST(StdinLineReader, DestroyingTheReaderWhileItsThreadWaitsIsSafe) {
    Pipe pipe;
    {
        StdinLineReader reader(pipe.readEnd());
        spinFor(20ms); // the reader thread is now blocked waiting for input
    }
    pipe.write("after\n");
    spinFor(50ms); // a stray delivery to the destroyed reader would crash here
    EXPECT_EQ(pipe.unread(), "after\n");
}

TEST(StdinLineReader, ReadsRegularFiles) {
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write("first\r\nsecond");
    file.flush();
    const int descriptor = ::open(QFile::encodeName(file.fileName()).constData(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    {
        StdinLineReader reader(descriptor);
        EXPECT_EQ(runTask(readAll(reader)), (std::vector<QString>{"first", "second"}));
    }
    ::close(descriptor);
}

#ifndef Q_OS_WIN
TEST(StdinLineReader, ReadsTerminals) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    {
        StdinLineReader reader(terminal);
        // What a user types: the line discipline hands it over line by line.
        ASSERT_EQ(::write(master, "typed\n", 6), 6);
        EXPECT_EQ(runTask(reader.nextLine(QDeadlineTimer(5s))), QString("typed"));
        reader.cancel();
    }
    ::close(terminal);
    ::close(master);
}
#endif

} // namespace
} // namespace ostrel
