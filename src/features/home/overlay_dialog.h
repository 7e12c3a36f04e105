#pragma once
// A dialog drawn inside its window over a dimmed backdrop, as the home screens show them.

#include <QWidget>

class QFrame;
class QLabel;
class QVBoxLayout;

namespace ostrel {

// Event thread only. Covers its parent (the top-level window's content) and follows its size;
// `finished` is emitted once with Accepted or Rejected, after which the dialog deletes itself.
// Clicking the backdrop or pressing Escape rejects it when it is dismissible.
class OverlayDialog : public QWidget {
    Q_OBJECT
public:
    enum Result { Rejected = 0, Accepted = 1 };

    OverlayDialog(QWidget *parent, int panelWidth, bool dismissible);

    // Icon glyph, title and optional text at the top of the panel.
    void setHeader(const QIcon &icon, const QString &title, const QString &text = {});
    QVBoxLayout *body() const { return m_body; }
    QFrame *panel() const { return m_panel; }

    void open();
    void done(int result);
    bool isFinished() const noexcept { return m_finished; }

signals:
    void finished(int result);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QFrame *m_panel;
    QVBoxLayout *m_body;
    bool m_dismissible;
    bool m_finished = false;
};

} // namespace ostrel
