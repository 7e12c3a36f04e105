#pragma once
// The session screen: tool bar, transfer strip and the remote picture.

#include <QLabel>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

namespace ostrel {

class RemoteSessionPageState;
class SessionPictureView;
class TransferStrip;

// Event thread only. Owns the session controller's state: starts it when built and disposes it
// when destroyed (which the connector does when the session's channels go away).
class RemoteSessionPage : public QWidget {
    Q_OBJECT
public:
    explicit RemoteSessionPage(std::shared_ptr<RemoteSessionPageState> state, QWidget *parent = nullptr);
    ~RemoteSessionPage() override;

    const std::shared_ptr<RemoteSessionPageState> &state() const noexcept { return m_state; }
    // Redraws the tool bar and the picture from the state.
    void refresh();
    void showMessage(const QString &text);
    // The user asked to leave the screen: refused, the session is finished instead.
    void requestLeave();

private:
    void rebuildDisplayChooser();
    void openFileManager();

    std::shared_ptr<RemoteSessionPageState> m_state;
    QLabel *m_title = nullptr;
    QToolButton *m_clipboardButton = nullptr;
    QToolButton *m_fileButton = nullptr;
    QToolButton *m_soundButton = nullptr; // shown once sound is agreed
    std::optional<bool> m_shownMuted;
    QToolButton *m_routeBadge = nullptr;
    QLabel *m_status = nullptr;
    QToolButton *m_endButton = nullptr;
    QWidget *m_chooser = nullptr;
    std::vector<QToolButton *> m_displayButtons;
    int m_shownDisplayCount = 0;
    int m_shownSelection = -1;
    bool m_shownDirect = false;
    TransferStrip *m_transferStrip = nullptr;
    SessionPictureView *m_view = nullptr;
    QLabel *m_message = nullptr;
    QTimer m_messageTimer;
};

} // namespace ostrel
