#pragma once
// One remembered device in the history: preview, availability, favourite mark, menu and texts.

#include "core/connection_history_store.h"

#include <QImage>
#include <QWidget>

#include <optional>

class QLabel;
class QToolButton;

namespace ostrel {

// Event thread only. One card per device for as long as the device stays in the history: each
// redraw updates it in place (`setState`), so an open menu survives the periodic refreshes and
// always acts on the device it was opened for. Keeps no state beyond what it was given.
class ConnectionHistoryCard : public QWidget {
    Q_OBJECT
public:
    static constexpr double kAspectRatio = 1.72;

    ConnectionHistoryCard(const ConnectionHistoryEntry &entry, int position, std::optional<bool> available,
                          const QString &previewFile, QWidget *parent = nullptr);

    // `displayName`, or the grouped ID when the name is empty.
    // Takes the device's current entry, position, availability and preview; repaints only what
    // changed. The preview file is checked at every call and read again only when it changed.
    void setState(const ConnectionHistoryEntry &entry, int position, std::optional<bool> available,
                  const QString &previewFile);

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
    int m_position = 0;
    std::optional<bool> m_available;
    bool m_stateSet = false;
    QImage m_preview;
    // What the preview was read from: path, modification time and size (empty when absent).
    QString m_previewStamp;
    QWidget *m_dot;
    QLabel *m_star;
    QToolButton *m_menuButton;
};

} // namespace ostrel
