#pragma once
// The state behind the main window's home screen: identity, presence on the rendezvous server,
// incoming requests and the host-session child, connecting to other devices, the history.

#include "core/connection_history_store.h"
#include "core/local_identity.h"
#include "core/native_desktop_core.h"
#include "network/host_channel.h"
#include "network/remote_broker.h"
#include "network/rendezvous_client.h"
#include "updates/update_controller.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class QProcess;

namespace ostrel {

class UnattendedAccessStore;

// What the device details dialog returns: the texts exactly as entered, and the favourite mark.
struct DeviceDetails {
    QString displayName;
    QString group;
    bool isFavorite = false;
};

// The screen side the controller talks to: dialogs, transient messages and focus. Implemented by
// the home page; every call comes from the event thread. A dialog that is closed without an
// answer yields false or none.
class HomeView {
public:
    virtual ~HomeView() = default;
    // True only for "Permitir"; `canAllow` false disables that button.
    virtual QCoro::Task<bool> askApproval(QString controllerId, bool canAllow) = 0;
    virtual QCoro::Task<std::optional<QString>> askUnattendedPassword() = 0;
    virtual QCoro::Task<std::optional<DeviceDetails>> askDeviceDetails(ConnectionHistoryEntry entry) = 0;
    // The one-time offer of an available update; true for "Actualizar ahora". A mandatory update's
    // dialog cannot be dismissed.
    virtual QCoro::Task<bool> askInstallUpdate(AppUpdateInfo update) = 0;
    virtual void showMessage(const QString &text, std::chrono::milliseconds duration) = 0;
    virtual void focusRemoteId() = 0;
    virtual void focusRemotePassword() = 0;
};

// Everything the controller is built from. The application object fills it from the running
// process; tests point it at a server, a store folder and a child program of their own.
struct HomeControllerSetup {
    std::unique_ptr<IdentityProvider> identityProvider;
    RendezvousClient rendezvous = RendezvousClient::fromEnvironment();
    // Null when the native core cannot be loaded: no sharing, no protected passwords.
    std::unique_ptr<NativeDesktopCore> desktopCore;
    QString storeDirectory = ConnectionHistoryStore::defaultDirectory();
    // The program started with "--host-session" and "--session-window", from its own folder.
    QString executablePath;
    QProcessEnvironment childEnvironment = QProcessEnvironment::systemEnvironment();
    // How long a host-session child may take to authenticate its viewer before it is ended.
    std::chrono::milliseconds hostAuthenticationLimit = std::chrono::seconds(60);
    // The update manifest, key and download folder of this installation.
    UpdateServiceSetup updates = UpdateServiceSetup::fromEnvironment();
};

// Event thread only. Lives as long as the home screen; asynchronous actions that resume after it
// is gone touch nothing. Every state change is announced by `changed`.
class HomeController : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kPresenceRetry{3};
    static constexpr std::chrono::seconds kAvailabilityPeriod{20};
    static constexpr std::chrono::milliseconds kMessageDuration{4000};
    static constexpr int kMinimumPasswordLength = 6;
    // Host-session children that may be authenticating at once. In unattended mode anyone who
    // knows the ID can have requests announced here; children serving an authenticated viewer
    // do not count.
    static constexpr int kMaximumAuthenticatingHosts = 3;

    HomeController(HomeControllerSetup setup, HomeView &view, QObject *parent = nullptr);
    ~HomeController() override;

    // Loads the history and unattended access, arms the availability timer, registers presence
    // and checks silently for an update; returns at once.
    void start();

    // --- State shown by the screens.
    const LocalIdentity &identity() const noexcept { return m_identity; }
    const RendezvousClient &rendezvous() const noexcept { return m_rendezvous; }
    PresenceState presence() const noexcept { return m_presence; }
    const std::vector<ConnectionHistoryEntry> &history() const noexcept { return m_history; }
    // True, false, or none while not yet checked.
    std::optional<bool> availability(const QString &id) const;
    const std::optional<QString> &hostedPeerId() const noexcept { return m_hostedPeerId; }
    bool unattendedAccessOn() const noexcept { return m_unattendedPassword.has_value(); }
    // Host-session children started but not yet serving an authenticated viewer.
    int authenticatingHostCount() const noexcept { return int(m_authenticatingHosts.size()); }
    // Secret protection, sharing and unattended access all need the native core.
    bool secretProtectionAvailable() const noexcept { return m_desktopCore != nullptr; }
    // What protects remembered passwords here (the core's answer at start-up and after each save).
    std::optional<NativeDesktopCore::SecretProtection> secretProtection() const noexcept { return m_secretProtection; }
    bool showTemporaryPassword() const noexcept { return m_showTemporaryPassword; }
    bool rememberPassword() const noexcept { return m_rememberPassword; }
    bool connecting() const noexcept { return m_connecting; }
    int selectedSection() const noexcept { return m_selectedSection; }
    const QString &remoteIdText() const noexcept { return m_remoteIdText; }
    const QString &remotePasswordText() const noexcept { return m_remotePasswordText; }
    QString storeDirectory() const { return m_storeDirectory; }
    UpdateController &updates() { return *m_updates; }
    // The update dialog has been offered in this run (it is offered at most once).
    bool updateAnnounced() const noexcept { return m_updateAnnounced; }

    // --- Plain state changes from the screens.
    void setSelectedSection(int section);
    void toggleTemporaryPassword();
    void setRememberPassword(bool remember);
    // The two inputs of the remote-access card; no redraw (the input already shows the text).
    void setRemoteIdText(const QString &text);
    void setRemotePasswordText(const QString &text);

    // --- Actions. Each completes when its work is done; the screens start them and let go.
    QCoro::Task<void> registerPresence(bool silent = false);
    QCoro::Task<void> handleIncoming(IncomingSession request);
    QCoro::Task<void> stopHostedSession();
    QCoro::Task<void> copy(QString label, QString value);
    QCoro::Task<void> connectToRemote(bool usingSavedPassword = false);
    QCoro::Task<void> reconnectFromHistory(ConnectionHistoryEntry entry);
    QCoro::Task<void> removeFromHistory(ConnectionHistoryEntry entry);
    QCoro::Task<void> editDevice(ConnectionHistoryEntry entry);
    QCoro::Task<void> loadConnectionHistory();
    QCoro::Task<void> refreshDeviceAvailability();
    QCoro::Task<void> configureUnattendedAccess();
    QCoro::Task<void> disableUnattendedAccess();

    // Starts an action without waiting; a failure is logged instead of being lost.
    static void launch(QCoro::Task<void> task);

    // The first standard-input line of a host-session child: "OSTRELDESK_PASSWORDS|" and the
    // base64url of a JSON array of the passwords.
    static QByteArray hostPasswordLine(const QStringList &passwords);
    // The second line, when the child was started with "--session-secret-from=stdin":
    // "OSTRELDESK_SESSION_SECRET|" and the base64url of the secret's UTF-8 bytes. The secret stays
    // off the command line, which every local user can read.
    static QByteArray hostSessionSecretLine(const QString &secret);
    // What a host-session child prints on standard output once its viewer is authenticated.
    static constexpr const char *kHostAuthenticatedLine = "OSTRELDESK_AUTHENTICATED";
    // ... and when its session ended because the desktop did not let it share the screen.
    static constexpr const char *kHostDesktopRefusedLine = "OSTRELDESK_DESKTOP_REFUSED";

signals:
    void changed();
    // Emitted once each session-window child started here has exited and the history was reloaded.
    void sessionWindowExited(int exitCode);

private:
    QCoro::Task<void> initialize();
    void schedulePresenceReconnect();
    void onPresenceLost();
    void clearHostedSession();
    void watchSessionWindow(QProcess *process);
    // Follows a host-session child's output until it reports its viewer authenticated, and ends
    // the child when that takes longer than the limit.
    void watchHostAuthentication(QProcess *process);
    void refuseExcessRequest(const IncomingSession &request);
    QProcess *newChildProcess();
    void announceAvailableUpdate();
    QCoro::Task<void> offerUpdate();

    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    HomeView &m_view;
    QString m_storeDirectory;
    QString m_executablePath;
    QProcessEnvironment m_childEnvironment;
    std::chrono::milliseconds m_hostAuthenticationLimit;

    LocalIdentity m_identity;
    RendezvousClient m_rendezvous;
    // Closed with the controller: the server exchanges it started end then, not at their limits.
    std::shared_ptr<CancelScope> m_requests = std::make_shared<CancelScope>();
    RemoteBroker m_broker;
    // Shared with a registration in progress, which keeps it alive until its connect completes
    // even when the controller goes first.
    std::shared_ptr<HostChannel> m_hostChannel;
    std::unique_ptr<NativeDesktopCore> m_desktopCore;
    std::optional<NativeDesktopCore::SecretProtection> m_secretProtection;
    std::unique_ptr<ConnectionHistoryStore> m_historyStore;
    std::unique_ptr<UnattendedAccessStore> m_unattendedAccessStore;

    QString m_remoteIdText;
    QString m_remotePasswordText;
    // Every host-session child still running, newest last; the banner shows the newest one.
    std::vector<QProcess *> m_hostProcesses;
    QProcess *m_hostProcess = nullptr;
    std::optional<QString> m_hostedPeerId;
    bool m_showTemporaryPassword = false;
    bool m_rememberPassword = false;
    bool m_connecting = false;
    int m_selectedSection = 0;
    PresenceState m_presence = PresenceState::connecting;
    QTimer m_presenceReconnectTimer;
    QTimer m_availabilityTimer;
    bool m_registeringPresence = false;
    bool m_refreshingAvailability = false;
    bool m_handlingIncoming = false;
    // Host-session children started but not yet serving an authenticated viewer.
    std::vector<QProcess *> m_authenticatingHosts;
    // A refusal of an excess request is under way; further excess requests are not answered and
    // expire on the server, so a flood of requests costs one connection at a time.
    bool m_refusingIncoming = false;
    std::vector<ConnectionHistoryEntry> m_history;
    QHash<QString, std::optional<bool>> m_availability;
    // Lives only in memory while unattended access is on, and in the pipe to each host child.
    std::optional<QString> m_unattendedPassword;
    std::unique_ptr<UpdateController> m_updates;
    bool m_updateAnnounced = false;
};

} // namespace ostrel
