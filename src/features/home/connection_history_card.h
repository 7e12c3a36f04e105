#pragma once
// One remembered device in the history: preview, availability, favourite mark, menu and texts.

#include "core/connection_history_store.h"

#include <QImage>
#include <QWidget>

#include <optional>

class QLabel;
class QToolButton;

namespace ostrel {

// Event thread only. Built anew from the controller's state at every redraw; keeps no state of
// its own beyond what it was given.
class ConnectionHistoryCard : public QWidget {
    Q_OBJECT
public:
    static constexpr double kAspectRatio = 1.72;

    ConnectionHistoryCard(const ConnectionHistoryEntry &entry, int position, std::optional<bool> available,
                          const QString &previewFile, QWidget *parent = nullptr);

    // `displayName`, or the grouped ID when the name is empty.
    static QString titleFor(const ConnectionHistoryEntry &entry);
    // "{group} · {time}", or "ID {grouped id} · {time}" without a group; time as "dd/MM · HH:mm".
    static QString subtitleFor(const ConnectionHistoryEntry &entry);
    static QString availabilityTip(std::optional<bool> available);
    static QColor availabilityColor(std::optional<bool> available);

    const ConnectionHistoryEntry &entry() const noexcept { return m_entry; }
    QToolButton *menuButton() const { return m_menuButton; }
    QWidget *statusDot() const { return m_dot; }
    bool hasPreview() const { return !m_preview.isNull(); }

signals:
    void reconnectRequested(const ConnectionHistoryEntry &entry);
    void editRequested(const ConnectionHistoryEntry &entry);
    void removeRequested(const ConnectionHistoryEntry &entry);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    ConnectionHistoryEntry m_entry;
    int m_position;
    QImage m_preview;
    QWidget *m_dot;
    QLabel *m_star;
    QToolButton *m_menuButton;
};

} // namespace ostrel
