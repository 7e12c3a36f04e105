#pragma once
// Text lines from standard input (or any readable descriptor), for pipes, files and terminals.

#include "base/async.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QCoroTask>

#include <deque>
#include <memory>
#include <optional>

namespace ostrel {

// Lives on the event thread; a reader thread of its own does the blocking reads and posts whole
// lines here. Lines are split at "\n", "\r\n" and a lone "\r", and decoded as strict UTF-8: a
// malformed line fails the reader (every later nextLine rethrows that failure). Text after the
// last line end is delivered as a final line when the input ends.
//
// At most one nextLine may wait at a time. The reader never closes the descriptor. Destroying
// the reader, or cancel(), detaches the reader thread at once even while it waits for input; a
// nextLine still suspended when the reader is destroyed is never resumed, so owners cancel()
// first (which ends it with nullopt) or destroy the waiting task first.
class StdinLineReader : public QObject {
    Q_OBJECT
public:
    // Starts reading `descriptor` at once (standard input unless a test passes another).
    explicit StdinLineReader(int descriptor = 0, QObject *parent = nullptr);
    ~StdinLineReader() override;

    // The next line without its line end; nullopt once the input has ended or the reader was
    // cancelled. Fails with TimeoutError when `deadline` passes first (the reader stays usable
    // and the line, when it comes, goes to the next call), or with OstrelError when the input
    // is not UTF-8 or cannot be read.
    QCoro::Task<std::optional<QString>> nextLine(
        QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

    // Stops reading: lines not yet taken are dropped, and a waiting or later nextLine yields
    // nullopt. Bytes the reader thread has not read stay in the descriptor. Idempotent.
    void cancel();

private:
    struct Shared;
    static void readLoop(std::shared_ptr<Shared> shared, int descriptor);
    // Reader thread: blocks for the next bytes of `descriptor` or the owner's stop.
    static qint64 readSome(Shared &shared, int descriptor, char *buffer, qint64 size, QString *error);
    // Event thread: takes what the reader thread published and wakes the waiting nextLine.
    void deliver();
    void stopThread();

    std::shared_ptr<Shared> m_shared;
    std::deque<QString> m_lines;
    std::optional<QString> m_failure;
    bool m_ended = false;
    bool m_cancelled = false;
    SingleWaiter m_waiter;
};

} // namespace ostrel
