#pragma once
// The "Configuración" section of the main window: the installed version and the updater.

#include "updates/update_controller.h"

#include <QFrame>

#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace ostrel {

// Event thread only. Shows the controller's state and redraws on each of its changes; the one
// button checks or installs. Does not own the controller, which outlives it.
class SettingsPage : public QFrame {
    Q_OBJECT
public:
    enum class ButtonAction { check, downloadAndInstall };

    explicit SettingsPage(UpdateController &controller, QWidget *parent = nullptr);

    // What the button does in the controller's present state; none while it is disabled.
    static std::optional<ButtonAction> buttonAction(const UpdateController &controller);
    static QString statusText(UpdateStatus status);
    static QColor statusColor(UpdateStatus status);
    // "Descargando {n}%" with n rounded to the nearest whole number.
    static QString progressText(double fraction);

private:
    void refresh();
    void press();

    UpdateController &m_controller;
    QLabel *m_status;
    QWidget *m_newVersionRow;
    QLabel *m_newVersion;
    QLabel *m_releaseNotes;
    QLabel *m_error;
    QWidget *m_progressBox;
    QProgressBar *m_progressBar;
    QLabel *m_progressText;
    QPushButton *m_button;
    QLabel *m_notConfigured;
};

} // namespace ostrel
