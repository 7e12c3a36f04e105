#pragma once
// The session window's connection state machine: request, approval, lanes, lock, reconnection,
// failures and the orderly end of the process.

#include "network/direct_media_link.h"
#include "viewer/active_session_lock.h"
#include "viewer/remote_session_page_state.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace ostrel {

class NativeDesktopCore;
class SecureChannel;

// The session window's start-up parameters (the password arrived on standard input).
struct SessionWindowParameters {
    QString targetId;
    QString controllerId;
    QString serverHost;
    quint16 serverPort = 0;
    QString password;
    bool usingSavedPassword = false;
};

// The product's timings; tests shorten them.
struct SessionConnectorOptions {
    std::chrono::milliseconds approvalPollInterval{1000};
    int approvalPolls = 90;
    std::vector<std::chrono::milliseconds> reconnectDelays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                           std::chrono::seconds(3), std::chrono::seconds(5),
                                                           std::chrono::seconds(8)};
    // The binding used to clear a refused saved password; the library beside the executable
    // when empty.
    std::function<std::unique_ptr<NativeDesktopCore>()> loadCore;
    DirectMediaLinkOptions directMedia;
    RemoteSessionOptions session;
};

// Event thread only; always held by std::shared_ptr (its running steps keep it alive). The
// window that shows it calls dispose() when it goes away; "the screen is shown" until then.
//
// A session is installed exactly while relayChannel() is non-null; every change calls
// onChanged, and the window builds a new session controller for each newly installed channel.
class SessionConnector : public std::enable_shared_from_this<SessionConnector> {
public:
    static std::shared_ptr<SessionConnector> create(SessionWindowParameters parameters,
                                                    std::function<void(int)> exitProcess,
                                                    SessionConnectorOptions options = {});
    ~SessionConnector();

    std::function<void()> onChanged;

    // Runs the first attempt.
    void start();
    // One attempt; does nothing while another runs.
    QCoro::Task<void> connect(bool reconnecting = false);
    QCoro::Task<void> reconnect(QString reason);
    void recoverInterruptedTransport(const QString &reason);
    QCoro::Task<void> finishConnectionFailure(QString text);
    // The "Cerrar ventana" button and the session's own close request.
    QCoro::Task<void> requestClose();
    void dispose();

    // What the session controller of the installed session needs.
    RemoteSessionInputs sessionInputs();
    const RemoteSessionOptions &sessionOptions() const noexcept { return m_options.session; }

    const SessionWindowParameters &parameters() const noexcept { return m_parameters; }
    const QString &status() const noexcept { return m_status; }
    const QString &error() const noexcept { return m_error; }
    bool hasError() const noexcept { return !m_error.isEmpty(); }
    const std::shared_ptr<SecureChannel> &relayChannel() const noexcept { return m_relayChannel; }
    const std::shared_ptr<SecureChannel> &controlChannel() const noexcept { return m_controlChannel; }
    bool holdsSessionLock() const noexcept { return m_sessionLock != nullptr; }
    int reconnectAttempt() const noexcept { return m_reconnectAttempt; }
    bool connecting() const noexcept { return m_connecting; }
    bool reconnecting() const noexcept { return m_reconnecting; }
    bool closing() const noexcept { return m_closing; }

private:
    SessionConnector(SessionWindowParameters parameters, std::function<void(int)> exitProcess,
                     SessionConnectorOptions options);
    void changed();
    bool screenShown() const noexcept { return !m_disposed; }
    void setStatus(const QString &status);
    void fail(const QString &text, const QString &status);
    void installSession(std::shared_ptr<SecureChannel> relay, std::shared_ptr<SecureChannel> control,
                        QString sessionId, QString relayToken);
    void exitSessionProcess();

    SessionWindowParameters m_parameters;
    std::function<void(int)> m_exitProcess;
    SessionConnectorOptions m_options;

    std::shared_ptr<SecureChannel> m_relayChannel;
    std::shared_ptr<SecureChannel> m_controlChannel;
    QString m_sessionId;
    QString m_relayToken;
    ActiveSessionLock::Handle m_sessionLock;
    QString m_status;
    QString m_error;
    bool m_closing = false;
    bool m_connecting = false;
    bool m_reconnecting = false;
    bool m_disposed = false;
    // The direct paths its sessions are still looking for: given up when the window goes.
    std::shared_ptr<CancelScope> m_directMediaAttempts = std::make_shared<CancelScope>();
    bool m_exited = false;
    int m_reconnectAttempt = 0;
};

} // namespace ostrel
