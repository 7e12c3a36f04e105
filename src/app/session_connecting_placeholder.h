#pragma once
// What the session window shows for a valid start-up until the connector takes over.

#include <QWidget>

#include <functional>

namespace ostrel {

// Event thread only. Names the remote device ("Conectando con 123 456 789") and offers the
// "Cerrar ventana" button, which runs `onClose`; it starts no connection of its own.
class SessionConnectingPlaceholder : public QWidget {
    Q_OBJECT
public:
    SessionConnectingPlaceholder(const QString &targetId, std::function<void()> onClose,
                                 QWidget *parent = nullptr);

    // A device ID of exactly nine characters as three groups of three separated by single
    // spaces; any other text unchanged.
    static QString formatDeviceId(const QString &id);
};

} // namespace ostrel
