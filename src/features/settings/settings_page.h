#pragma once
// The "Configuración" section of the main window.

#include <QFrame>

namespace ostrel {

// Event thread only. Until the update service is part of the program it only says so.
class SettingsPage : public QFrame {
    Q_OBJECT
public:
    explicit SettingsPage(QWidget *parent = nullptr);
};

} // namespace ostrel
