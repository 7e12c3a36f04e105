#pragma once
// The main window: the home screen in its top-level window, the light theme, and the
// notification-area icon that keeps the device reachable while the window is hidden.

#include "app/process_role.h"
#include "features/home/home_controller.h"

#include <QCoroTask>

#include <QPointer>
#include <QWidget>

class QSystemTrayIcon;

namespace ostrel {

class CloseRequestWatch;
class HomePage;

// Event thread only. In tray mode (a notification area exists) closing or minimising the window
// only hides it; "Salir de la aplicacion" ends tray mode, closes it and ends the process with 0,
// whether the window is shown or hidden. An installer's close request ends a hosted session as
// "Finalizar acceso" does and then ends the process the same way.
class OstrelDeskApp : public QWidget {
    Q_OBJECT
public:
    // The home controller's setup for this process: identity from the core when it loads, the
    // rendezvous server from the environment, the store folder, and this executable for children.
    static HomeControllerSetup processSetup();

    OstrelDeskApp(const RoleWindowParameters &window, HomeControllerSetup setup = processSetup(),
                  QWidget *parent = nullptr);
    ~OstrelDeskApp() override;

    // Shows the window and starts the home screen's work.
    void start();

    HomePage &homePage() { return *m_home; }
    bool trayMode() const noexcept { return m_trayMode; }
    QSystemTrayIcon *trayIcon() const { return m_tray; }

    // The tray menu's two commands.
    void restoreFromTray();
    void quitFromTray();

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<void> endForInstaller();

    HomePage *m_home;
    std::unique_ptr<CloseRequestWatch> m_closeRequest;
    QSystemTrayIcon *m_tray = nullptr;
    bool m_trayMode = false;
};

} // namespace ostrel
