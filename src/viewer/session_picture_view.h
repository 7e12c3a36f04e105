#pragma once
// The session area: the remote picture, and the keyboard, pointer and wheel input over it.

#include <QTimer>
#include <QWidget>

#include <memory>

namespace ostrel {

class RemoteSessionPageState;

// Event thread only. Borrows the session state (the page that owns both outlives it). Takes the
// keyboard focus when shown and at every press; Tab and Shift+Tab are keys of the remote
// machine, never focus moves. Accepts input-method events, so that dead keys and compose
// sequences of the local layout arrive as the characters they compose.
class SessionPictureView : public QWidget {
    Q_OBJECT
public:
    explicit SessionPictureView(std::shared_ptr<RemoteSessionPageState> state, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    bool focusNextPrevChild(bool next) override;
    bool event(QEvent *event) override;

private:
    void handleKey(QKeyEvent *event, bool press);

    std::shared_ptr<RemoteSessionPageState> m_state;
    QTimer m_spinner;
    int m_spinnerAngle = 0;
};

} // namespace ostrel
