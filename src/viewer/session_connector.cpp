/*
 * Drives one remote session from access request to process exit, as coroutines that share the
 * object's member state. An attempt in connect() asks the broker for a session, polls for
 * approval, opens a media and an optional control lane, wraps both in encrypted channels and
 * installs them under the session lock. sessionInputs() hands the result out with callbacks that
 * lead back into reconnection, failure or closing. Since the window may close during any wait, the
 * steps test the closing and disposed flags again after resuming. Interruptions keep the lock for
 * the next attempt, while a connection failure, a close or disposal releases it.
 */
#include "viewer/session_connector.h"

#include "base/async.h"
#include "base/errors.h"
#include "core/connection_history_store.h"
#include "core/diagnostic_log.h"
#include "core/native_desktop_core.h"
#include "network/remote_broker.h"
#include "network/secure_channel.h"
#include "network/session_packets.h"

#include <QDeadlineTimer>

#include <array>

namespace ostrel {

namespace {

using namespace std::chrono_literals;

// Starts with a blank line because it is appended to the failure text. The bytes are UTF-8, so
// they must pass through QString::fromUtf8.
const char kSavedPasswordSentence[] =
    "\n\nLa contraseña guardada fue eliminada porque ya no es válida. Ingresa la contraseña temporal actual o "
    "configura nuevamente el acceso sin confirmación.";

// The task returned by close() is dropped, which in QCoro does not cancel it. Null is accepted, so
// callers can pass lanes that were never opened.
void closeWithoutWaiting(const std::shared_ptr<SecureChannel> &channel)
{
    if (channel)
        channel->close(); // runs on its own; nobody waits
}

// The control lane is optional: any failure yields no control channel.
QCoro::Task<std::shared_ptr<SecureChannel>> tryOpenControlChannel(RemoteBroker broker, QString controllerId,
                                                                  QString token, QString sessionId,
                                                                  QString password)
{
    try {
        // The parameters are taken by value because the coroutine outlives the expression that
        // called it; references could dangle after this suspension.
        auto lane = co_await broker.openRelay(controllerId, kRelayRoleController, token, sessionId,
                                              RelayLane::control);
        // Once the lane is open, a failed handshake has to close it here, since no channel exists
        // yet to own that job. The rethrow then ends in the outer handler, which turns it into a
        // null result.
        try {
            co_return co_await SecureChannel::create(lane, password, sessionId);
        } catch (const std::exception &) {
            lane->close();
            throw;
        }
    } catch (const std::exception &) {
        // Without a control lane the session runs on the media lane alone.
    }
    co_return std::shared_ptr<SecureChannel>();
}

// Holds its own reference to the channel, so the channel survives the wait even if the connector
// drops its members meanwhile.
QCoro::Task<void> closeAtMost(std::shared_ptr<SecureChannel> channel)
{
    try {
        co_await channel->close();
    } catch (const std::exception &) {
        // Closing is best-effort at the end of the process.
    }
}

} // namespace

std::shared_ptr<SessionConnector> SessionConnector::create(SessionWindowParameters parameters,
                                                           std::function<void(int)> exitProcess,
                                                           SessionConnectorOptions options)
{
    // The constructor is private, so std::make_shared cannot reach it; the pointer is built from a
    // plain new.
    return std::shared_ptr<SessionConnector>(
        new SessionConnector(std::move(parameters), std::move(exitProcess), std::move(options)));
}

SessionConnector::SessionConnector(SessionWindowParameters parameters, std::function<void(int)> exitProcess,
                                   SessionConnectorOptions options)
    : m_parameters(std::move(parameters)), m_exitProcess(std::move(exitProcess)), m_options(std::move(options)),
      m_status(QString::fromUtf8("Solicitando acceso al equipo remoto…"))
{
}

SessionConnector::~SessionConnector()
{
    dispose();
}

void SessionConnector::changed()
{
    if (screenShown() && onChanged)
        onChanged();
}

void SessionConnector::setStatus(const QString &status)
{
    if (!screenShown())
        return;
    m_status = status;
    changed();
}

// Stays silent once closing has begun, so an attempt that breaks off during shutdown shows no
// error. The text should not be empty, because hasError() is derived from it.
void SessionConnector::fail(const QString &text, const QString &status)
{
    if (!screenShown() || m_closing)
        return;
    m_error = text;
    m_status = status;
    changed();
}

// The returned task is dropped; the attempt runs on and keeps the connector alive through its own
// shared pointer.
void SessionConnector::start()
{
    connect(false);
}

QCoro::Task<void> SessionConnector::connect(bool reconnecting)
{
    if (m_connecting)
        co_return;
    // Keeps the object alive across every suspension below, even if the window lets go of it.
    const auto self = shared_from_this();
    m_connecting = true;
    RemoteBroker broker(m_parameters.serverHost, m_parameters.serverPort);
    if (screenShown()) {
        m_error.clear();
        setStatus(reconnecting ? QString::fromUtf8("Restableciendo la sesión…")
                               : QString::fromUtf8("Solicitando autorización…"));
    }
    // Declared outside the try block so that the handler at the end can close whatever had been
    // opened before the failure.
    std::shared_ptr<SecureChannel> relay;
    std::shared_ptr<SecureChannel> control;
    try {
        const QString sessionId = co_await broker.requestSession(m_parameters.controllerId, m_parameters.targetId);
        setStatus(QString::fromUtf8("Esperando autorización remota…"));

        SessionApprovalResult answer;
        // Each round sleeps first and asks afterwards. With the default options, 90 polls at 1000
        // ms give the remote user about 90 seconds, plus the time the requests take. Running out
        // leaves the answer at waiting, which is reported below as expired.
        for (int poll = 0; poll < m_options.approvalPolls; ++poll) {
            co_await sleepFor(m_options.approvalPollInterval);
            if (m_closing)
                break;
            answer = co_await broker.waitForApproval(m_parameters.controllerId, sessionId);
            if (answer.approval != SessionApproval::waiting || m_closing)
                break;
        }
        if (m_closing) {
            m_connecting = false;
            co_return;
        }
        if (answer.approval == SessionApproval::rejected)
            throw OstrelError(QString::fromUtf8("El usuario remoto rechazó la conexión."));
        if (answer.approval != SessionApproval::accepted)
            throw OstrelError(QString::fromUtf8("La solicitud de conexión expiró."));

        setStatus(QString::fromUtf8("Abriendo canal cifrado…"));
        const QString token = answer.relayToken;
        auto mediaLane = broker.openRelay(m_parameters.controllerId, kRelayRoleController, token, sessionId,
                                          RelayLane::media);
        // A QCoro task starts when it is called, so the control lane is already being set up while
        // the media lane is awaited.
        auto controlTask = tryOpenControlChannel(broker, m_parameters.controllerId, token, sessionId,
                                                 m_parameters.password);
        std::shared_ptr<ByteChannel> lane;
        // The failure is stored because co_await is not allowed inside a catch handler, and the
        // control task still has to be awaited before the error can travel on.
        std::exception_ptr laneFailure;
        try {
            lane = co_await std::move(mediaLane);
        } catch (const std::exception &) {
            laneFailure = std::current_exception();
        }
        // Awaited even if the media lane failed; otherwise a control channel that opened later
        // would have nobody to close it.
        control = co_await std::move(controlTask);
        if (laneFailure) {
            closeWithoutWaiting(control);
            control.reset();
            std::rethrow_exception(laneFailure);
        }
        try {
            relay = co_await SecureChannel::create(lane, m_parameters.password, sessionId);
        } catch (const std::exception &) {
            lane->close();
            throw;
        }

        // The window may have closed during the handshakes. The new channels are not installed
        // yet, so neither requestClose() nor dispose() could have closed them.
        if (m_closing || !screenShown()) {
            closeWithoutWaiting(relay);
            closeWithoutWaiting(control);
            m_connecting = false;
            co_return;
        }
        if (m_sessionLock) {
            // A reconnect of this window: the lock is still ours.
            m_reconnectAttempt = 0;
            // The flag is cleared before installing, because installSession() calls onChanged
            // synchronously and observers must not see a finished attempt as still connecting.
            m_connecting = false;
            installSession(std::move(relay), std::move(control), sessionId, token);
            co_return;
        }
        // Taken only after approval and both handshakes, so an attempt that fails earlier never
        // holds the lock. A null handle means the target already has an active session.
        ActiveSessionLock::Handle lock = ActiveSessionLock::acquire(m_parameters.targetId);
        if (!lock) {
            closeWithoutWaiting(relay);
            closeWithoutWaiting(control);
            m_connecting = false;
            fail(QString::fromUtf8("Ya tienes una sesión activa con este equipo."),
                 QString::fromUtf8("No se pudo conectar"));
            co_return;
        }
        m_sessionLock = std::move(lock);
        m_connecting = false;
        installSession(std::move(relay), std::move(control), sessionId, token);
    } catch (const std::exception &error) {
        m_connecting = false;
        closeWithoutWaiting(relay);
        closeWithoutWaiting(control);
        fail(describeException(error), QString::fromUtf8("No se pudo conectar"));
    }
}

void SessionConnector::installSession(std::shared_ptr<SecureChannel> relay, std::shared_ptr<SecureChannel> control,
                                      QString sessionId, QString relayToken)
{
    // All four members are set before the single notification, so an observer never sees a channel
    // paired with the ids of an earlier session.
    m_relayChannel = std::move(relay);
    m_controlChannel = std::move(control);
    m_sessionId = std::move(sessionId);
    m_relayToken = std::move(relayToken);
    changed();
}

// Takes a snapshot of the installed session. Without a session id and token, connectDirectMedia
// stays unset.
RemoteSessionInputs SessionConnector::sessionInputs()
{
    RemoteSessionInputs inputs;
    inputs.relayChannel = m_relayChannel;
    inputs.controlChannel = m_controlChannel;
    inputs.remoteId = m_parameters.targetId;
    if (!m_sessionId.isEmpty() && !m_relayToken.isEmpty()) {
        DirectMediaLinkOptions linkOptions = m_options.directMedia;
        // The link's statistics line is what support asks for when a direct path misbehaves.
        if (!linkOptions.log)
            linkOptions.log = [](const QString &line) { DiagnosticLog::log(line); };
        // All sessions of this connector share one cancel scope, so dispose() can end every
        // pending direct attempt with a single call.
        linkOptions.cancel = m_directMediaAttempts;
        // Captures copies, so the function stays usable after a reconnect clears the members, and
        // it keeps the ids of the session it was made for.
        inputs.connectDirectMedia = [p = m_parameters, sessionId = m_sessionId, token = m_relayToken,
                                     options = std::move(linkOptions)] {
            return DirectMediaLink::establish(p.password, p.controllerId, DirectPeerRole::controller, p.serverHost,
                                              p.serverPort, sessionId, token, options);
        };
    }
    // The callbacks hold a weak pointer so that whoever stores them does not keep the connector
    // alive; after its destruction they do nothing.
    const std::weak_ptr<SessionConnector> weak = weak_from_this();
    inputs.onRequestClose = [weak] {
        if (const auto self = weak.lock())
            self->requestClose();
    };
    inputs.onConnectionFailure = [weak](const QString &text) {
        if (const auto self = weak.lock())
            self->finishConnectionFailure(text);
    };
    inputs.onTransportInterrupted = [weak](const QString &reason) {
        if (const auto self = weak.lock())
            self->recoverInterruptedTransport(reason);
    };
    return inputs;
}

void SessionConnector::recoverInterruptedTransport(const QString &reason)
{
    // Several interruption reports for the same session start only one loop.
    if (m_closing || m_reconnecting)
        return;
    reconnect(reason);
}

QCoro::Task<void> SessionConnector::reconnect(QString reason)
{
    const auto self = shared_from_this();
    m_reconnecting = true;
    try {
        // Local references let the members be cleared and observers told before the old channels
        // start to close.
        std::shared_ptr<SecureChannel> oldRelay = m_relayChannel;
        std::shared_ptr<SecureChannel> oldControl = m_controlChannel;
        if (screenShown()) {
            m_relayChannel.reset();
            m_controlChannel.reset();
            m_sessionId.clear();
            m_relayToken.clear();
            m_error.clear();
            m_status = QString::fromUtf8("La conexión se interrumpió. Reconectando…");
            changed();
        }
        closeWithoutWaiting(oldRelay);
        closeWithoutWaiting(oldControl);

        const int maximum = int(m_options.reconnectDelays.size());
        // A failed attempt leaves m_reconnectAttempt unchanged, so the next round is one higher.
        // With the five default delays, attempts 1 to 5 wait 1, 2, 3, 5 and 8 seconds; attempt 6
        // exceeds the maximum and ends the loop. An empty delay list gives up at once.
        for (int attempt = 1;; attempt = m_reconnectAttempt + 1) {
            // A session installed by the last attempt keeps the counter at rest (0).
            if (m_closing || m_relayChannel)
                break;
            m_reconnectAttempt = attempt;
            if (attempt > maximum)
                break;
            if (screenShown()) {
                m_status = QString::fromUtf8("Reconectando (%1/%2)…").arg(attempt).arg(maximum);
                changed();
            }
            co_await sleepFor(m_options.reconnectDelays[std::size_t(attempt - 1)]);
            // Closing or another connect() call may have settled the matter during the sleep.
            if (m_closing || m_relayChannel) {
                m_reconnecting = false;
                co_return;
            }
            co_await connect(true);
        }
        if (screenShown() && !m_relayChannel) {
            m_error = QString::fromUtf8("No se pudo restablecer la conexión. %1").arg(reason);
            m_status = QString::fromUtf8("Conexión interrumpida");
            changed();
        }
    } catch (const std::exception &) {
        // connect() reports its own failures; nothing else in the loop throws.
    }
    m_reconnecting = false;
}

QCoro::Task<void> SessionConnector::finishConnectionFailure(QString text)
{
    if (!screenShown())
        co_return;
    const auto self = shared_from_this();
    // The members are emptied before closing, so the notification below reports that no session is
    // installed. Unlike reconnect(), this path gives up the lock, and a later attempt must acquire
    // it again.
    std::shared_ptr<SecureChannel> relay = std::exchange(m_relayChannel, nullptr);
    std::shared_ptr<SecureChannel> control = std::exchange(m_controlChannel, nullptr);
    m_sessionId.clear();
    m_relayToken.clear();
    ActiveSessionLock::release(m_sessionLock);
    closeWithoutWaiting(relay);
    closeWithoutWaiting(control);
    changed();

    if (m_parameters.usingSavedPassword) {
        // A null core only skips the clean-up of the history; the sentence is appended either way.
        std::unique_ptr<NativeDesktopCore> core = m_options.loadCore ? m_options.loadCore() : NativeDesktopCore::tryLoad();
        if (core) {
            try {
                // A fresh store reads the file now, so the other records stay as they are on disk.
                ConnectionHistoryStore store(ConnectionHistoryStore::defaultDirectory(),
                                             std::make_shared<NativeSecretProtector>(*core));
                store.clearSavedPassword(m_parameters.targetId);
            } catch (const std::exception &) {
                // The sentence below still tells the user the password is no longer valid; a
                // history that cannot be written keeps the stale entry until the next change.
            }
        }
        text += QString::fromUtf8(kSavedPasswordSentence);
    }
    fail(text, QString::fromUtf8("No se pudo conectar"));
}

QCoro::Task<void> SessionConnector::requestClose()
{
    if (m_closing)
        co_return;
    const auto self = shared_from_this();
    m_closing = true;
    // Copies the pointers, because dispose() may empty the members while a farewell is awaited.
    // Each lane has its own 700 ms deadline, so two lanes can take about 1.4 seconds.
    const std::array<std::shared_ptr<SecureChannel>, 2> channels{m_relayChannel, m_controlChannel};
    for (const std::shared_ptr<SecureChannel> &channel : channels) {
        if (!channel)
            continue;
        try {
            const SendCompletion farewell = channel->send(PacketType::endOfSession);
            co_await farewell.wait(QDeadlineTimer(700ms));
        } catch (const std::exception &) {
            // The peer learns of the end from the closed lanes instead.
        }
    }
    // Reads the members again: if dispose() ran during the farewells, they are null and it has
    // already started closing the channels.
    if (m_controlChannel)
        co_await closeAtMost(m_controlChannel);
    if (m_relayChannel)
        co_await closeAtMost(m_relayChannel);
    // Released before the exit callback, since nothing after that call can be relied on to run.
    ActiveSessionLock::release(m_sessionLock);
    exitSessionProcess();
}

void SessionConnector::exitSessionProcess()
{
    // Makes the exit callback run at most once.
    if (m_exited)
        return;
    m_exited = true;
    if (m_exitProcess)
        m_exitProcess(0);
}

void SessionConnector::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    // Suspended steps see this flag at their next check and stop without installing a session.
    m_closing = true;
    // Drops the window's callback first, so nothing that resumes during the rest of the disposal
    // can call into it.
    onChanged = nullptr;
    ActiveSessionLock::release(m_sessionLock);
    closeWithoutWaiting(std::exchange(m_relayChannel, nullptr));
    closeWithoutWaiting(std::exchange(m_controlChannel, nullptr));
    m_directMediaAttempts->close(); // last: what it ends resumes at once
}

} // namespace ostrel
