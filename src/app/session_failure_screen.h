#pragma once
// The session window's screen for a start-up that failed: what went wrong and a way out.

#include <QWidget>

#include <functional>

namespace ostrel {

// Event thread only. Shows an error icon, the failure text centred ("Configuración inválida."
// when the text is empty) and a "Cerrar" button that runs `onClose`, which ends the process.
class SessionFailureScreen : public QWidget {
    Q_OBJECT
public:
    SessionFailureScreen(const QString &failureText, std::function<void()> onClose,
                         QWidget *parent = nullptr);

    // The text as shown.
    QString shownText() const;

private:
    QString m_text;
};

} // namespace ostrel
