#pragma once
// The root of the session-window process: the connecting screen, the session screen, or the
// failure screen for a start that went wrong.

#include "viewer/session_connector.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <variant>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedLayout;

namespace ostrel {

class RemoteSessionPage;

// Event thread only. `exitProcess` ends the process with the code it is given (always 0 here).
// The window's own close request finishes the session like "Finalizar sesión" (or closes the
// window like "Cerrar ventana" when no session runs), so the remote side always learns of it.
class SessionWindowApp : public QWidget {
    Q_OBJECT
public:
    // A configuration starts the connector at once; a text (possibly empty) shows the failure
    // screen.
    SessionWindowApp(std::variant<SessionWindowParameters, QString> start, std::function<void(int)> exitProcess,
                     SessionConnectorOptions options = {}, QWidget *parent = nullptr);
    ~SessionWindowApp() override;

    // Applies the session window's dark theme and locale to the application.
    static void applyTheme();

    const std::shared_ptr<SessionConnector> &connector() const noexcept { return m_connector; }
    RemoteSessionPage *sessionPage() const noexcept;

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QWidget *buildConnectingScreen();
    QWidget *buildFailureScreen(const QString &text);
    void refresh();
    void updateForeground();

    std::function<void(int)> m_exitProcess;
    std::shared_ptr<SessionConnector> m_connector;
    QStackedLayout *m_stack = nullptr;
    QWidget *m_connectingScreen = nullptr;
    QLabel *m_connectingMessage = nullptr;
    QProgressBar *m_busy = nullptr;
    QPushButton *m_retry = nullptr;
    QPointer<RemoteSessionPage> m_page;
    std::shared_ptr<SecureChannel> m_pageChannel;
};

} // namespace ostrel
