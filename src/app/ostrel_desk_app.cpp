#include "app/ostrel_desk_app.h"

#include "app/startup.h"
#include "core/local_identity.h"
#include "core/native_desktop_core.h"
#include "features/home/home_page.h"
#include "platform/close_request.h"
#include "themes/ostrel_theme_light.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

namespace ostrel {

HomeControllerSetup OstrelDeskApp::processSetup() {
    HomeControllerSetup setup;
    setup.identityProvider = NativeCoreIdentityProvider::automatic();
    setup.desktopCore = NativeDesktopCore::tryLoad();
    setup.executablePath = QCoreApplication::applicationFilePath();
    return setup;
}

OstrelDeskApp::OstrelDeskApp(const RoleWindowParameters &window, HomeControllerSetup setup, QWidget *parent)
    : QWidget(parent) {
    if (auto *application = qobject_cast<QApplication *>(QCoreApplication::instance()))
        OstrelLightTheme::apply(*application);
    setWindowTitle(window.title);
    // Logical pixels: Qt scales them for the monitor's DPI.
    move(window.origin);
    resize(window.size);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_home = new HomePage(std::move(setup), this);
    layout->addWidget(m_home);
    // After the home screen, which registers the branding resources.
    setWindowIcon(QIcon(QStringLiteral(":/assets/branding/ostreldesk_icon.png")));

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_tray = new QSystemTrayIcon(windowIcon(), this);
        m_tray->setToolTip(QStringLiteral("OstrelDesk - disponible"));
        auto *menu = new QMenu(this);
        menu->addAction(QStringLiteral("Abrir OstrelDesk"), this, &OstrelDeskApp::restoreFromTray);
        menu->addSeparator();
        menu->addAction(QStringLiteral("Salir de la aplicacion"), this, &OstrelDeskApp::quitFromTray);
        m_tray->setContextMenu(menu);
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) restoreFromTray();
        });
        m_tray->show();
        m_trayMode = true;
    }
    m_closeRequest = CloseRequestWatch::start();
    connect(m_closeRequest.get(), &CloseRequestWatch::requested, this, [this] { endForInstaller(); });
}

QCoro::Task<void> OstrelDeskApp::endForInstaller() {
    const QPointer<OstrelDeskApp> self(this);
    co_await m_home->controller().stopHostedSession();
    if (self) self->quitFromTray();
}

OstrelDeskApp::~OstrelDeskApp() = default;

void OstrelDeskApp::start() {
    // Everything is built and laid out before the window first appears, so its first frame is
    // the finished screen.
    layout()->activate();
    show();
    m_home->start();
}

void OstrelDeskApp::restoreFromTray() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void OstrelDeskApp::quitFromTray() {
    m_trayMode = false;
    if (m_tray) m_tray->hide();
    close();
    // Closing a window that is already hidden is not "the last window closed" to Qt, so the event
    // loop is ended here: otherwise an invisible process would stay registered, keep the
    // single-instance lock and go on accepting unattended sessions.
    QCoreApplication::exit(kExitNormal);
}

void OstrelDeskApp::closeEvent(QCloseEvent *event) {
    if (m_trayMode) {
        hide();
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void OstrelDeskApp::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (m_trayMode && event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) {
        // Hidden after the state change has been handled, as the platform expects.
        QTimer::singleShot(0, this, [this] {
            if (m_trayMode && (windowState() & Qt::WindowMinimized)) hide();
        });
    }
}

} // namespace ostrel
