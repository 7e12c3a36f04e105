#pragma once
// The main window's home screen: navigation rail, top bar and the chosen section (dashboard,
// history of devices, settings), with the dialogs and transient messages of the home controller.

#include "features/home/home_controller.h"
#include "features/home/overlay_dialog.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

class QBoxLayout;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace ostrel {

class ConnectionHistoryCard;
class SettingsPage;

// Event thread only. Owns the home controller; every controller change redraws the screen from
// the controller's state (the two remote-access inputs are the only widgets that keep text).
class HomePage : public QWidget, public HomeView {
    Q_OBJECT
public:
    static constexpr const char *kVersion = "0.13.36";
    // Widths (in device-independent pixels) from which rows stand side by side.
    static constexpr int kOverviewSideBySideWidth = 690;
    static constexpr int kCardsSideBySideWidth = 790;
    static constexpr int kRailWidth = 232;
    static constexpr int kTopBarHeight = 80;
    static constexpr int kContentMaximumWidth = 1120;

    explicit HomePage(HomeControllerSetup setup, QWidget *parent = nullptr);
    ~HomePage() override;

    HomeController &controller() { return *m_controller; }
    // Starts the controller's work (history, unattended access, presence).
    void start();

    // HomeView.
    QCoro::Task<bool> askApproval(QString controllerId, bool canAllow) override;
    QCoro::Task<std::optional<QString>> askUnattendedPassword() override;
    QCoro::Task<std::optional<DeviceDetails>> askDeviceDetails(ConnectionHistoryEntry entry) override;
    QCoro::Task<bool> askInstallUpdate(AppUpdateInfo update) override;
    void showMessage(const QString &text, std::chrono::milliseconds duration) override;
    void focusRemoteId() override;
    void focusRemotePassword() override;

    // Status words and colours by presence state, for the top bar and the overview.
    static QString statusWord(PresenceState state);
    static QColor topBarStatusColor(PresenceState state);
    static QColor overviewStatusColor(PresenceState state);
    static QString sectionTitle(int section);

    // The newest transient message (empty before any), and whether it is still shown.
    QString lastMessage() const { return m_lastMessage; }
    bool messageVisible() const;
    bool cardsSideBySide() const;
    bool overviewSideBySide() const;
    // The dialog that is open now, if any.
    OverlayDialog *openDialog() const { return m_openDialog; }

signals:
    void dialogOpened(OverlayDialog *dialog);
    void messageShown(const QString &text);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *buildRail();
    QWidget *buildTopBar();
    QWidget *buildDashboard();
    QWidget *buildOverview();
    QWidget *buildShareBanner();
    QFrame *buildLocalCard();
    QFrame *buildRemoteCard();
    void refresh();
    void refreshHistory();
    void placeMessage();
    void trackDialog(OverlayDialog *dialog);

    std::unique_ptr<HomeController> m_controller;
    QPointer<OverlayDialog> m_openDialog;

    std::vector<QPushButton *> m_navButtons;
    QLabel *m_sectionTitle = nullptr;
    QPushButton *m_statusChip = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_dashboard = nullptr;
    QWidget *m_historySection = nullptr;
    SettingsPage *m_settings = nullptr;

    // Overview.
    QBoxLayout *m_overviewRow = nullptr;
    QWidget *m_overview = nullptr;
    QLabel *m_overviewStatus = nullptr;
    QLabel *m_overviewDevices = nullptr;
    // Share banner.
    QWidget *m_shareBanner = nullptr;
    QLabel *m_shareText = nullptr;
    // Cards.
    QWidget *m_cardsArea = nullptr;
    QBoxLayout *m_cardsRow = nullptr;
    QLabel *m_passwordText = nullptr;
    QToolButton *m_eyeButton = nullptr;
    QLabel *m_unattendedIcon = nullptr;
    QLabel *m_unattendedState = nullptr;
    QLabel *m_unattendedExplanation = nullptr;
    QPushButton *m_configureButton = nullptr;
    QPushButton *m_disableButton = nullptr;
    QLineEdit *m_remoteId = nullptr;
    QLineEdit *m_remotePassword = nullptr;
    QCheckBox *m_remember = nullptr;
    QLabel *m_rememberLine = nullptr;
    QPushButton *m_connectButton = nullptr;
    // History.
    QLabel *m_historyHeadline = nullptr;
    QWidget *m_emptyHistory = nullptr;
    QWidget *m_historyFlow = nullptr;
    // One card per device of the history, in the history's order.
    std::vector<ConnectionHistoryCard *> m_historyCards;

    bool m_redrawing = false;
    QLabel *m_message = nullptr;
    QTimer m_messageTimer;
    QString m_lastMessage;
};

} // namespace ostrel
