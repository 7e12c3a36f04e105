#include "features/home/home_controller.h"

#include "base/async.h"

#include "base/base64url.h"
#include "base/errors.h"
#include "core/native_desktop_core.h"
#include "core/unattended_access_store.h"
#include "platform/private_files.h"
#include "viewer/active_session_lock.h"
#include "themes/ostrel_theme.h"

#include <QClipboard>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>

#include <algorithm>
#include <cstdio>

namespace ostrel {

namespace {

using namespace std::chrono_literals;

// How long a child may take to start and to take its first line before the start counts as failed.
constexpr auto kChildStartLimit = 10s;
constexpr auto kChildWriteLimit = 5s;
// The window manager needs a moment to raise the window before the approval dialog appears.
constexpr auto kRestoreSettleTime = 120ms;
constexpr auto kDisconnectFlushLimit = 350ms;
constexpr auto kDisconnectExitLimit = 2s;
constexpr auto kDisableMessageDuration = 4s;

void logFailure(const char *what, const std::exception &error) {
    const QByteArray line = QByteArray(what) + ": " + describeException(error).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}

QCoro::Task<void> guarded(QCoro::Task<void> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        logFailure("Home action failed", error);
    }
}

// A lookup that fails counts as "not available". The broker is copied into the frame so the
// lookup never reaches back into a controller that may be gone when it completes.
QCoro::Task<bool> lookUp(RemoteBroker broker, QString id) {
    try {
        const bool available = co_await broker.isHostAvailable(id);
        co_return available;
    } catch (const OstrelError &) {
        co_return false;
    }
}

// A core that opened but cannot report an identity leaves the window usable with the identity
// computed here rather than with no home screen at all.
LocalIdentity loadIdentity(IdentityProvider &provider) {
    try {
        return provider.load();
    } catch (const OstrelError &error) {
        logFailure("Identity from the native core unavailable", error);
        return BootstrapIdentityProvider().load();
    }
}

// QCoro's waitForStarted listens only for `started`, so a program that cannot be executed would
// keep the caller waiting for the whole limit; this also ends as soon as the start has failed.
//
// Not QCoro's signal awaiter: it resumes its coroutine once per emission, and a process that
// changes state twice in one turn of the loop would resume this frame again after it moved on.
// The state changes wake one waiter instead, queued, so a wake-up arriving after the frame ended
// is dropped with the connection's context.
QCoro::Task<bool> startedOrFailed(QProcess *process, std::chrono::milliseconds limit) {
    QPointer<QProcess> guard(process);
    const QDeadlineTimer deadline(limit);
    SingleWaiter changed;
    QObject context; // destroyed before `changed`: the connection never outlives the waiter
    QObject::connect(process, &QProcess::stateChanged, &context, [&changed] { changed.wake(); },
                     Qt::QueuedConnection);
    while (guard && guard->state() == QProcess::Starting && !deadline.hasExpired())
        co_await changed.wait(deadline);
    co_return guard && guard->state() == QProcess::Running;
}

// Never destroyed: a QProcess ends its child when it is.
std::vector<QProcess *> &releasedSessionWindows() {
    static auto *released = new std::vector<QProcess *>;
    return *released;
}

QString digitsOnly(const QString &text) {
    QString digits;
    for (const QChar c : text) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) digits.append(c);
    }
    return digits;
}

} // namespace

HomeController::HomeController(HomeControllerSetup setup, HomeView &view, QObject *parent)
    : QObject(parent),
      m_view(view),
      m_storeDirectory(setup.storeDirectory),
      m_executablePath(setup.executablePath),
      m_childEnvironment(setup.childEnvironment),
      m_hostAuthenticationLimit(setup.hostAuthenticationLimit),
      m_identity(loadIdentity(*setup.identityProvider)),
      m_rendezvous(setup.rendezvous),
      m_broker(m_rendezvous, m_requests),
      m_hostChannel(std::make_shared<HostChannel>(m_rendezvous.host(), m_rendezvous.port())),
      m_desktopCore(std::move(setup.desktopCore)) {
    // A store written by an earlier version may still be open to other local users.
    tightenPrivateTree(m_storeDirectory);
    std::shared_ptr<SecretProtector> historyProtector;
    std::shared_ptr<SecretProtector> accessProtector;
    if (m_desktopCore) {
        m_secretProtection = m_desktopCore->secretProtection();
        historyProtector = std::make_shared<NativeSecretProtector>(*m_desktopCore);
        accessProtector = std::make_shared<NativeSecretProtector>(*m_desktopCore);
    }
    m_historyStore = std::make_unique<ConnectionHistoryStore>(m_storeDirectory, historyProtector);
    m_unattendedAccessStore =
        std::make_unique<UnattendedAccessStore>(m_storeDirectory, accessProtector);

    m_updates = std::make_unique<UpdateController>(std::move(setup.updates));
    QObject::connect(m_updates.get(), &UpdateController::changed, this, &HomeController::announceAvailableUpdate);

    m_presenceReconnectTimer.setSingleShot(true);
    m_presenceReconnectTimer.setInterval(kPresenceRetry);
    QObject::connect(&m_presenceReconnectTimer, &QTimer::timeout, this,
                     [this] { launch(registerPresence(true)); });
    m_availabilityTimer.setInterval(kAvailabilityPeriod);
    QObject::connect(&m_availabilityTimer, &QTimer::timeout, this,
                     [this] { launch(refreshDeviceAvailability()); });
}

HomeController::~HomeController() {
    *m_alive = false;
    m_presenceReconnectTimer.stop();
    m_availabilityTimer.stop();
    // What these end resumes at once and, finding the controller gone, returns.
    m_requests->close();
    m_hostChannel->close();
    m_updates->dispose();
    for (QProcess *process : m_hostProcesses) {
        process->disconnect(this);
        process->kill();
        process->waitForFinished(1000);
    }
    // Session windows run on their own: their process objects are let go rather than destroyed,
    // since destroying one would kill its window, and kept for the rest of this process's life.
    for (QObject *child : children()) {
        auto *process = qobject_cast<QProcess *>(child);
        if (!process || process->state() == QProcess::NotRunning) continue;
        process->disconnect(this);
        process->setParent(nullptr);
        releasedSessionWindows().push_back(process);
    }
}

void HomeController::launch(QCoro::Task<void> task) {
    // The task runs on after its handle is dropped; `guarded` keeps its failure from vanishing.
    [[maybe_unused]] auto running = guarded(std::move(task));
}

QByteArray HomeController::hostPasswordLine(const QStringList &passwords) {
    const QByteArray json = QJsonDocument(QJsonArray::fromStringList(passwords)).toJson(QJsonDocument::Compact);
    return QByteArrayLiteral("OSTRELDESK_PASSWORDS|") + encodeBase64Url(json);
}

QByteArray HomeController::hostSessionSecretLine(const QString &secret) {
    return QByteArrayLiteral("OSTRELDESK_SESSION_SECRET|") + encodeBase64Url(secret.toUtf8());
}

void HomeController::start() {
    launch(m_updates->check(true));
    launch(initialize());
}

void HomeController::announceAvailableUpdate() {
    if (!*m_alive || m_updateAnnounced) return;
    if (m_updates->status() != UpdateStatus::available || !m_updates->availableUpdate()) return;
    m_updateAnnounced = true;
    // Offered once the screen has been drawn with the new state.
    QTimer::singleShot(0, this, [this] { launch(offerUpdate()); });
}

QCoro::Task<void> HomeController::offerUpdate() {
    auto alive = m_alive;
    bool install = false;
    const std::optional<AppUpdateInfo> update = m_updates->availableUpdate();
    if (update) install = co_await m_view.askInstallUpdate(*update);
    if (*alive && install) co_await m_updates->downloadAndInstall();
}

std::optional<bool> HomeController::availability(const QString &id) const {
    return m_availability.value(id, std::nullopt);
}

void HomeController::setSelectedSection(int section) {
    if (section < 0 || section > 3 || section == m_selectedSection) return;
    m_selectedSection = section;
    emit changed();
}

void HomeController::toggleTemporaryPassword() {
    m_showTemporaryPassword = !m_showTemporaryPassword;
    emit changed();
}

void HomeController::setRememberPassword(bool remember) {
    m_rememberPassword = remember;
    emit changed();
}

void HomeController::setRemoteIdText(const QString &text) { m_remoteIdText = text; }
void HomeController::setRemotePasswordText(const QString &text) { m_remotePasswordText = text; }

QCoro::Task<void> HomeController::initialize() {
    auto alive = m_alive;
    co_await loadConnectionHistory();
    if (!*alive) co_return;
    // Nothing usable stored (or no core) means unattended access is off.
    m_unattendedPassword = m_unattendedAccessStore->loadPassword(m_identity.peerId);
    emit changed();
    m_availabilityTimer.start();
    co_await registerPresence(false);
}

QCoro::Task<void> HomeController::registerPresence(bool silent) {
    // Every local with a destructor is made before the first co_return: GCC 12 otherwise destroys
    // locals that an early co_return skipped.
    auto alive = m_alive;
    std::shared_ptr<HostChannel> channel = m_hostChannel;
    // The handlers hold nothing but `this`: the channel is a member, so they never run after the
    // controller is gone. They are named, not made in the co_await's operand below: GCC 12
    // destroys a closure made inside a co_await expression twice.
    HostChannel::LossHandler onLoss = [this](const QString &) { onPresenceLost(); };
    HostChannel::IncomingHandler onIncoming = [this](const IncomingSession &request) {
        launch(handleIncoming(request));
    };
    if (m_registeringPresence || !*alive) co_return;
    m_registeringPresence = true;
    if (!silent) {
        m_presence = PresenceState::connecting;
        emit changed();
    }
    bool registered = false;
    try {
        channel->close();
        co_await channel->connect(onLoss, onIncoming, m_identity.peerId);
        registered = true;
    } catch (const OstrelError &) {
        // Refused or unreachable: shown as "Sin servidor" and retried below.
    }
    if (!*alive) {
        // The controller went first: a registration that just succeeded must not linger.
        channel->close();
        co_return;
    }
    m_registeringPresence = false;
    if (registered) {
        m_presence = PresenceState::available;
        m_presenceReconnectTimer.stop();
        emit changed();
    } else {
        m_presence = PresenceState::unavailable;
        emit changed();
        schedulePresenceReconnect();
    }
}

void HomeController::onPresenceLost() {
    m_presence = PresenceState::unavailable;
    emit changed();
    schedulePresenceReconnect();
}

void HomeController::schedulePresenceReconnect() { m_presenceReconnectTimer.start(); }

QProcess *HomeController::newChildProcess() {
    auto *process = new QProcess(this);
    process->setProgram(m_executablePath);
    process->setWorkingDirectory(QFileInfo(m_executablePath).absolutePath());
    process->setProcessEnvironment(m_childEnvironment);
    return process;
}

QCoro::Task<void> HomeController::handleIncoming(IncomingSession request) {
    auto alive = m_alive;
    RemoteBroker broker = m_broker;
    const QString ownId = m_identity.peerId;
    const QString temporary = m_identity.temporaryPassword;
    const std::optional<QString> permanent = m_unattendedPassword;
    QPointer<QProcess> process;
    QStringList arguments;
    if (!*alive) co_return;
    if (m_handlingIncoming || int(m_authenticatingHosts.size()) >= kMaximumAuthenticatingHosts) {
        refuseExcessRequest(request);
        co_return;
    }
    m_handlingIncoming = true;
    try {
        if (!permanent && m_desktopCore) {
            try {
                m_desktopCore->restoreAppWindow();
            } catch (const OstrelError &) {
                // Without raising the window the dialog still appears; nothing to report.
            }
            co_await sleepFor(kRestoreSettleTime);
            if (!*alive) co_return;
        }
        bool accept = true;
        if (!permanent) {
            accept = co_await m_view.askApproval(request.controllerId, m_desktopCore != nullptr);
            if (!*alive) co_return;
        }
        co_await broker.respond(accept, ownId, request.sessionSecret, request.sessionId);
        if (!*alive) co_return;
        if (!accept || !m_desktopCore) {
            m_handlingIncoming = false;
            co_return;
        }

        process = newChildProcess();
        m_hostProcesses.push_back(process);
        m_authenticatingHosts.push_back(process);
        watchHostAuthentication(process);
        QObject::connect(process, &QProcess::readyReadStandardError, process,
                         [p = process.data()] { p->readAllStandardError(); });
        QObject::connect(process, &QProcess::finished, this, [this, p = process.data()] {
            std::erase(m_hostProcesses, p);
            std::erase(m_authenticatingHosts, p);
            if (m_hostProcess == p) clearHostedSession();
            p->deleteLater();
        });
        arguments = QStringList{
            QStringLiteral("--host-session"),
            QStringLiteral("--session=") + request.sessionId,
            QStringLiteral("--session-secret-from=stdin"),
            QStringLiteral("--host-id=") + ownId,
            QStringLiteral("--server-host=") + m_rendezvous.host(),
            QStringLiteral("--server-port=") + QString::number(m_rendezvous.port()),
        };
        process->setArguments(arguments);
        process->start();
        const bool started = co_await startedOrFailed(process, kChildStartLimit);
        if (!*alive) co_return;
        if (!process) throw OstrelError(QStringLiteral("Host session ended at once"));
        if (!started) throw OstrelError(process->errorString());

        process->write(hostPasswordLine({permanent.value_or(temporary), temporary}) + '\n' +
                       hostSessionSecretLine(request.sessionSecret) + '\n');
        const auto written = co_await waitForBytesWritten(process, kChildWriteLimit);
        if (!*alive) co_return; // the controller's end killed the child
        if (!process) throw OstrelError(QStringLiteral("Host session ended at once"));
        if (!written) throw OstrelError(process->errorString());

        m_hostProcess = process;
        m_hostedPeerId = request.controllerId;
        emit changed();
        if (m_desktopCore) {
            try {
                m_desktopCore->minimizeAppWindow();
            } catch (const OstrelError &) {
                // The session runs whether or not the window could be minimised.
            }
        }
    } catch (const std::exception &error) {
        if (!*alive) co_return;
        if (process) {
            std::erase(m_hostProcesses, process.data());
            std::erase(m_authenticatingHosts, process.data());
            process->disconnect(this);
            process->kill();
            process->deleteLater();
        }
        clearHostedSession();
        m_view.showMessage(QStringLiteral("No se pudo iniciar el host remoto: ") + describeException(error),
                           kMessageDuration);
    }
    m_handlingIncoming = false;
}

void HomeController::refuseExcessRequest(const IncomingSession &request) {
    if (m_refusingIncoming) return; // left to expire on the server
    m_refusingIncoming = true;
    launch([](HomeController *self, std::shared_ptr<bool> alive, RemoteBroker broker, QString ownId,
              IncomingSession refused) -> QCoro::Task<void> {
        try {
            co_await broker.respond(false, ownId, refused.sessionSecret, refused.sessionId);
        } catch (const OstrelError &) {
            // The viewer's request simply expires on the server.
        }
        if (*alive) self->m_refusingIncoming = false;
    }(this, m_alive, m_broker, m_identity.peerId, request));
}

void HomeController::watchHostAuthentication(QProcess *process) {
    // Lines only: a partial line waits for its end. The child writes nothing else there, but a
    // runaway one must not grow this buffer.
    constexpr qint64 kLongestLine = 4096;
    QObject::connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        process->setReadChannel(QProcess::StandardOutput);
        while (process->canReadLine()) {
            const QByteArray line = process->readLine().trimmed();
            if (line == kHostAuthenticatedLine) std::erase(m_authenticatingHosts, process);
            if (line == kHostDesktopRefusedLine)
                m_view.showMessage(QString::fromUtf8("El escritorio no permitió compartir la pantalla; la sesión terminó."),
                                   kMessageDuration);
        }
        if (process->bytesAvailable() > kLongestLine) process->readAllStandardOutput();
    });
    QTimer::singleShot(m_hostAuthenticationLimit, process, [this, process] {
        // Still no authenticated viewer: a stranger's request, or a viewer that went away.
        if (std::find(m_authenticatingHosts.begin(), m_authenticatingHosts.end(), process) !=
            m_authenticatingHosts.end()) {
            process->kill();
        }
    });
}

void HomeController::clearHostedSession() {
    m_hostProcess = nullptr;
    m_hostedPeerId.reset();
    emit changed();
}

QCoro::Task<void> HomeController::stopHostedSession() {
    auto alive = m_alive;
    QPointer<QProcess> process = m_hostProcess;
    if (process) {
        bool ended = false;
        if (process->write("DISCONNECT\n") > 0) {
            const auto flushed = co_await waitForBytesWritten(process, kDisconnectFlushLimit);
            if (flushed && process && process->state() != QProcess::NotRunning) {
                ended = co_await waitForFinished(process, kDisconnectExitLimit);
            } else if (!process || process->state() == QProcess::NotRunning) {
                ended = true;
            }
        }
        if (!ended && process) process->kill();
    }
    if (!*alive) co_return;
    clearHostedSession();
}

QCoro::Task<void> HomeController::copy(QString label, QString value) {
    QGuiApplication::clipboard()->setText(value);
    m_view.showMessage(label + QStringLiteral(" copiado"), kMessageDuration);
    co_return;
}

void HomeController::watchSessionWindow(QProcess *process) {
    QObject::connect(process, &QProcess::finished, this, [this, process](int exitCode) {
        process->deleteLater();
        auto alive = m_alive;
        launch([](HomeController *self, std::shared_ptr<bool> alive, int code) -> QCoro::Task<void> {
            co_await self->loadConnectionHistory();
            if (*alive) emit self->sessionWindowExited(code);
        }(this, alive, exitCode));
    });
}

QCoro::Task<void> HomeController::connectToRemote(bool usingSavedPassword) {
    auto alive = m_alive;
    const QString id = digitsOnly(m_remoteIdText);
    const QString password = m_remotePasswordText.trimmed();
    // Owned here until the exit watch takes it over: a child that fails to start or to take its
    // line is disposed of by the failure path below, never while this coroutine still uses it.
    QPointer<QProcess> process;
    bool watched = false;
    if (id.size() != 9) {
        m_view.focusRemoteId();
        m_view.showMessage(QStringLiteral("Ingresa un ID remoto válido de 9 dígitos."), kMessageDuration);
        co_return;
    }
    if (password.size() < kMinimumPasswordLength) {
        m_view.showMessage(QStringLiteral("Ingresa la contraseña temporal del equipo remoto."), kMessageDuration);
        co_return;
    }
    if (ActiveSessionLock::isHeld(id)) {
        m_view.showMessage(QStringLiteral("Ya tienes una sesión activa con este equipo."), kMessageDuration);
        co_return;
    }
    m_connecting = true;
    emit changed();
    try {
        process = newChildProcess();
        // The window outlives this process when the main window quits first, so its output must
        // not depend on a pipe that would break then; nothing in it is read anyway.
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        process->setArguments({
            QStringLiteral("--session-window"),
            QStringLiteral("--target=") + id,
            QStringLiteral("--controller=") + m_identity.peerId,
            QStringLiteral("--host=") + m_rendezvous.host(),
            QStringLiteral("--port=") + QString::number(m_rendezvous.port()),
            QStringLiteral("--saved-password=") +
                (usingSavedPassword ? QStringLiteral("true") : QStringLiteral("false")),
        });
        process->start();
        const bool started = co_await startedOrFailed(process, kChildStartLimit);
        if (!*alive) co_return;
        if (!process) throw OstrelError(QStringLiteral("Session window ended at once"));
        if (!started) throw OstrelError(process->errorString());
        process->write(password.toUtf8() + '\n');
        const auto written = co_await waitForBytesWritten(process, kChildWriteLimit);
        if (!*alive) co_return;
        if (!process) throw OstrelError(QStringLiteral("Session window ended at once"));
        if (!written) throw OstrelError(process->errorString());
        process->closeWriteChannel();
        watchSessionWindow(process);
        watched = true;

        m_history = m_historyStore->remember(id, password, m_rememberPassword);
        // A keyring that appeared or went away since start-up now protects (or not) this save.
        if (m_rememberPassword && m_desktopCore)
            m_secretProtection = m_desktopCore->secretProtection();
        m_remotePasswordText.clear();
        emit changed();
        m_view.showMessage(QStringLiteral("La sesión se abrió en una ventana independiente."), kMessageDuration);
    } catch (const std::exception &error) {
        if (process && !watched) {
            process->kill();
            process->deleteLater();
        }
        if (*alive) {
            m_view.showMessage(QStringLiteral("No fue posible abrir la ventana de sesión: ") +
                                   describeException(error),
                               kMessageDuration);
        }
    }
    if (!*alive) co_return;
    m_connecting = false;
    emit changed();
}

QCoro::Task<void> HomeController::reconnectFromHistory(ConnectionHistoryEntry entry) {
    auto alive = m_alive;
    const std::optional<QString> password = m_historyStore->passwordFor(entry.id);
    if (!*alive) co_return;
    m_remoteIdText = entry.id;
    m_remotePasswordText = password.value_or(QString());
    m_rememberPassword = password.has_value();
    m_selectedSection = 0;
    emit changed();
    if (!password) {
        m_view.focusRemotePassword();
        m_view.showMessage(QStringLiteral("Ingresa la contraseña para volver a conectar."), kMessageDuration);
        co_return;
    }
    co_await connectToRemote(true);
}

QCoro::Task<void> HomeController::removeFromHistory(ConnectionHistoryEntry entry) {
    m_history = m_historyStore->remove(entry.id);
    emit changed();
    co_return;
}

QCoro::Task<void> HomeController::editDevice(ConnectionHistoryEntry entry) {
    auto alive = m_alive;
    const std::optional<DeviceDetails> details = co_await m_view.askDeviceDetails(entry);
    if (!*alive || !details) co_return;
    m_history = m_historyStore->updateDevice(details->displayName, details->group, entry.id,
                                             details->isFavorite);
    emit changed();
}

QCoro::Task<void> HomeController::loadConnectionHistory() {
    m_history = m_historyStore->load();
    QHash<QString, std::optional<bool>> availability;
    for (const auto &entry : m_history) availability.insert(entry.id, m_availability.value(entry.id, std::nullopt));
    m_availability = std::move(availability);
    emit changed();
    launch(refreshDeviceAvailability());
    co_return;
}

QCoro::Task<void> HomeController::refreshDeviceAvailability() {
    auto alive = m_alive;
    const std::vector<ConnectionHistoryEntry> entries = m_history;
    std::vector<QCoro::Task<bool>> lookups;
    QHash<QString, std::optional<bool>> answers;
    if (m_refreshingAvailability || !*alive || entries.empty()) co_return;
    m_refreshingAvailability = true;
    // Tasks start at once, so every lookup is under way before the first one is awaited.
    lookups.reserve(entries.size());
    for (const auto &entry : entries) lookups.push_back(lookUp(m_broker, entry.id));
    for (size_t index = 0; index < lookups.size(); ++index) {
        const bool available = co_await lookups[index];
        answers.insert(entries[index].id, available);
    }
    if (!*alive) co_return;
    m_availability = std::move(answers);
    m_refreshingAvailability = false;
    emit changed();
}

QCoro::Task<void> HomeController::configureUnattendedAccess() {
    auto alive = m_alive;
    if (!m_unattendedAccessStore->hasProtector()) co_return;
    const std::optional<QString> password = co_await m_view.askUnattendedPassword();
    if (!*alive || !password) co_return;
    try {
        m_unattendedAccessStore->savePassword(m_identity.peerId, *password);
    } catch (const OstrelError &error) {
        // Unattended access stays as it was; the reason only goes to the log.
        logFailure("Unattended access not saved", error);
        co_return;
    }
    m_unattendedPassword = *password;
    emit changed();
    m_view.showMessage(QStringLiteral("Acceso sin confirmación activado para el ID %1.").arg(formatId(m_identity.peerId)),
                       kMessageDuration);
}

QCoro::Task<void> HomeController::disableUnattendedAccess() {
    m_unattendedAccessStore->clear(m_identity.peerId);
    m_unattendedPassword.reset();
    emit changed();
    m_view.showMessage(
        QStringLiteral("El acceso sin confirmación fue desactivado. Las contraseñas guardadas en otros "
                       "equipos se eliminarán al detectar que ya no son válidas."),
        kDisableMessageDuration);
    co_return;
}

} // namespace ostrel
