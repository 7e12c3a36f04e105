#include "host/host_session_process.h"

#include "base/async.h"
#include "base/errors.h"
#include "core/diagnostic_log.h"
#include "core/native_desktop_core.h"
#include "core/screen_capture_worker.h"
#include "network/remote_broker.h"
#include "network/secure_channel.h"
#include "network/session_packets.h"
#include "platform/close_request.h"
#include "platform/paths.h"
#include "platform/stdin_line_reader.h"
#include "host/host_commands.h"
#include "host/served_sessions.h"

#include <QTimer>

namespace ostrel {

namespace {

constexpr int kExitCode = 0;
// How long the process lets its capture workers finish the message they handle before it exits.
constexpr std::chrono::milliseconds kWorkerEndLimit{2000};
// How long the process lets the disposed runner's steps and session end before it exits, and how
// often it looks. Longer than a direct-path attempt (DirectMediaLinkOptions::readyLimit, 4 s),
// the longest step that closing cannot cut short; a lane still waiting for its partner's READY
// (up to 30 s) is left behind.
constexpr std::chrono::milliseconds kWindDownLimit{5000};
constexpr std::chrono::milliseconds kWindDownPoll{10};

QCoro::Task<void> closeQuietly(std::shared_ptr<SecureChannel> channel)
{
    if (channel)
        co_await channel->close();
}

QString describeError(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &failure) {
        return describeException(failure);
    }
}

} // namespace

struct HostSessionRunner::State : std::enable_shared_from_this<HostSessionRunner::State> {
    HostSessionParameters parameters;
    std::unique_ptr<StdinLineReader> reader;
    std::function<void(int)> exitProcess;
    HostSessionRunnerOptions options;

    bool disposed = false;
    bool exitRequested = false;
    // The relay lanes while they open (the host may wait for its viewer for long): ended by dispose.
    std::shared_ptr<CancelScope> lanes = std::make_shared<CancelScope>();
    std::unique_ptr<NativeDesktopCore> core;
    std::shared_ptr<HostedSession> session;
    std::shared_ptr<SecureChannel> mainChannel;
    std::shared_ptr<SecureChannel> controlChannel;

    void report(const QString &text) const
    {
        if (options.reportFailure)
            options.reportFailure(text);
    }

    // Ends the process with code 0, once, from the event loop rather than from inside the
    // step that asked (which may be deep inside the session's own handlers).
    void _exitHostProcess()
    {
        if (exitRequested)
            return;
        exitRequested = true;
        QTimer::singleShot(0, [exit = exitProcess] {
            if (exit)
                exit(kExitCode);
        });
    }

    QCoro::Task<std::shared_ptr<ByteChannel>> _tryOpenControlRelay(RemoteBroker broker)
    {
        try {
            auto lane = co_await broker.openRelay(parameters.hostId, kRelayRoleHost, parameters.sessionSecret,
                                                  parameters.sessionId, RelayLane::control);
            co_return lane;
        } catch (const std::exception &) {
            // Without a control lane the session runs on the main channel alone.
            co_return std::shared_ptr<ByteChannel>();
        }
    }

    QCoro::Task<void> _start()
    {
        const auto self = shared_from_this();
        try {
            co_await _startSteps();
        } catch (const std::exception &error) {
            if (!disposed) {
                report(describeException(error));
                _exitHostProcess();
            }
        }
    }

    QCoro::Task<void> _startSteps()
    {
        core = options.loadCore ? options.loadCore() : NativeDesktopCore::tryLoad();
        if (!core)
            throw OstrelError(QStringLiteral("Native desktop core is unavailable"));
        ServedSessions served(options.servedSessionsFolder.isEmpty() ? storeFolder()
                                                                     : options.servedSessionsFolder);
        if (served.contains(parameters.sessionId))
            throw OstrelError(QStringLiteral("Session was served before"));

        RemoteBroker broker(parameters.serverHost, parameters.serverPort, lanes);
        auto mainLaneOpening = broker.openRelay(parameters.hostId, kRelayRoleHost, parameters.sessionSecret,
                                                parameters.sessionId, RelayLane::media);
        auto controlLaneOpening = _tryOpenControlRelay(broker);
        std::shared_ptr<ByteChannel> mainLane = co_await std::move(mainLaneOpening);
        std::shared_ptr<ByteChannel> controlLane = co_await std::move(controlLaneOpening);

        AcceptedSecureChannel accepted;
        try {
            accepted = co_await SecureChannel::acceptFirstPacket(mainLane, parameters.passwords, parameters.sessionId,
                                                                 QDeadlineTimer(options.helloLimit));
        } catch (const std::exception &) {
            mainLane->close();
            if (controlLane)
                controlLane->close();
            throw;
        }

        // Recorded (and checked again, under the file's lock) only now: a peer that cannot
        // authenticate must not use up the ID, and two processes given the same ID cannot both
        // pass. A store that cannot be written costs the protection, not the session.
        const ServedSessions::Record record = served.record(parameters.sessionId);
        if (record == ServedSessions::Record::alreadyServed) {
            co_await accepted.channel->close();
            if (controlLane)
                controlLane->close();
            throw OstrelError(QStringLiteral("Session was served before"));
        }
        if (record == ServedSessions::Record::failed)
            report(QStringLiteral("Could not record the served session"));

        std::shared_ptr<SecureChannel> control;
        std::optional<RemotePacket> controlFirst;
        if (controlLane) {
            std::optional<AcceptedSecureChannel> controlAccepted;
            try {
                controlAccepted = co_await SecureChannel::acceptFirstPacket(
                    controlLane, parameters.passwords, parameters.sessionId, QDeadlineTimer(options.helloLimit));
            } catch (const std::exception &) {
                // A control lane that does not authenticate is dropped; the main one carries all.
                controlLane->close();
            }
            if (controlAccepted && isHello(controlAccepted->firstPacket)) {
                control = controlAccepted->channel;
                controlFirst = controlAccepted->firstPacket;
            } else if (controlAccepted) {
                co_await controlAccepted->channel->close();
            }
        }

        if (disposed) {
            co_await accepted.channel->close();
            if (control)
                co_await control->close();
            co_return;
        }

        mainChannel = accepted.channel;
        controlChannel = control;
        std::weak_ptr<State> weak = weak_from_this();
        session = HostedSession::create(mainChannel, controlChannel, *core,
                                        [weak](std::exception_ptr error) {
                                            // Whatever ended the session, the process ends with it.
                                            const auto state = weak.lock();
                                            if (!state)
                                                return;
                                            if (error)
                                                state->report(describeError(error));
                                            if (state->session &&
                                                state->session->endReason() == SessionEndReason::desktopRefused &&
                                                state->options.reportDesktopRefused)
                                                state->options.reportDesktopRefused();
                                            state->_exitHostProcess();
                                        },
                                        options.session);
        session->start(accepted.firstPacket, controlFirst);
        if (options.reportAuthenticated)
            options.reportAuthenticated();
        _attachDirectMedia(accepted.password);
    }

    QCoro::Task<void> _attachDirectMedia(QString password)
    {
        const auto self = shared_from_this();
        DirectMediaLinkOptions linkOptions = options.directMedia;
        if (!linkOptions.log)
            linkOptions.log = [](const QString &line) { DiagnosticLog::log(line); };
        std::shared_ptr<DirectMediaLink> link = co_await DirectMediaLink::establish(
            password, parameters.hostId, DirectPeerRole::host, parameters.serverHost, parameters.serverPort,
            parameters.sessionId, parameters.sessionSecret, linkOptions);
        if (!link)
            co_return; // video stays on the relay
        if (!session || disposed) {
            link->close();
            co_return;
        }
        co_await session->attachDirectMedia(link);
    }

    QCoro::Task<void> _watchControls()
    {
        const auto self = shared_from_this();
        for (;;) {
            std::optional<QString> line;
            try {
                line = co_await reader->nextLine();
            } catch (const std::exception &) {
                co_return; // the session goes on without commands
            }
            if (!line || disposed)
                co_return;
            const HostCommand command = parseHostCommand(*line);
            if (const auto *sendFile = std::get_if<SendFileCommand>(&command)) {
                // Later lines wait for this send; its failure is dropped (nobody to tell: the
                // writer of the line reads nothing back).
                if (const auto running = session) {
                    try {
                        co_await running->sendFile(sendFile->path);
                    } catch (const std::exception &) {
                    }
                }
            } else if (std::holds_alternative<DisconnectCommand>(command)) {
                co_await _endNotifyingViewer();
            }
        }
    }

    // The viewer is told that the session ends, as by the host's own "end access", then the
    // process ends.
    QCoro::Task<void> _endNotifyingViewer()
    {
        const auto self = shared_from_this();
        if (const auto running = session)
            co_await running->stop(true);
        _exitHostProcess();
    }

    void dispose()
    {
        if (disposed)
            return;
        disposed = true;
        lanes->close();
        if (reader)
            reader->cancel();
        if (session)
            session->stop(); // neither notified nor waited for
        closeQuietly(mainChannel);
        closeQuietly(controlChannel);
    }
};

HostSessionRunner::HostSessionRunner(HostSessionParameters parameters, std::unique_ptr<StdinLineReader> reader,
                                     std::function<void(int)> exitProcess, HostSessionRunnerOptions options)
    : m_state(std::make_shared<State>())
{
    m_state->parameters = std::move(parameters);
    m_state->reader = std::move(reader);
    m_state->exitProcess = std::move(exitProcess);
    m_state->options = std::move(options);
}

HostSessionRunner::~HostSessionRunner()
{
    dispose();
}

void HostSessionRunner::begin()
{
    m_state->_start();
    m_state->_watchControls();
}

const std::shared_ptr<HostedSession> &HostSessionRunner::session() const noexcept
{
    return m_state->session;
}

std::weak_ptr<const HostSessionRunner::State> HostSessionRunner::steps() const noexcept
{
    return m_state;
}

void HostSessionRunner::dispose()
{
    m_state->dispose();
}

void HostSessionRunner::end()
{
    m_state->_endNotifyingViewer();
}

QCoro::Task<int> HostSessionApp::run(HostSessionParameters parameters, std::unique_ptr<StdinLineReader> reader,
                                     HostSessionRunnerOptions options)
{
    SingleWaiter exited;
    int exitCode = kExitCode;
    std::weak_ptr<const HostSessionRunner::State> steps;
    std::weak_ptr<HostedSession> session;
    {
        HostSessionRunner runner(std::move(parameters), std::move(reader),
                                 [&](int code) {
                                     exitCode = code;
                                     exited.wake();
                                 },
                                 std::move(options));
        runner.begin();
        // An installer replacing the program ends the session as the host's user would.
        const std::unique_ptr<CloseRequestWatch> closeRequest = CloseRequestWatch::start();
        QObject::connect(closeRequest.get(), &CloseRequestWatch::requested, [&runner] { runner.end(); });
        co_await exited.wait();
        steps = runner.steps();
        session = runner.session();
    }
    // Disposed: the line reader, the session and its channels are closed, and each step learns
    // of it from the event loop (a capture in flight from its worker's end, a read from its
    // closed lane). The process ends once they have, so that none is left waiting with the
    // objects it holds; a step that cannot end within the limit is left behind.
    const QDeadlineTimer windDown(kWindDownLimit);
    while ((!steps.expired() || !session.expired()) && !windDown.hasExpired())
        co_await sleepFor(kWindDownPoll);
    ScreenCaptureWorker::waitForAllWorkersToEnd(kWorkerEndLimit);
    co_return exitCode;
}

} // namespace ostrel
