/*
 * Draws one remembered device as a clickable card and keeps it current in place. The constructor
 * builds the child widgets and the menu once, then hands over to setState, which compares the
 * incoming values with the stored ones and touches only what differs. Gradient, preview and texts
 * are painted from the stored position, image and entry, so a change there has to schedule a
 * repaint, while the dot and the star are child widgets that redraw themselves. Clicks and menu
 * choices leave as signals carrying the entry stored at that moment.
 */
#include "features/home/connection_history_card.h"

#include "features/home/home_icons.h"
#include "themes/ostrel_theme.h"

#include <QFileInfo>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

namespace ostrel {

namespace {

constexpr int kRadius = 20;

// The top left and bottom right colours of a card's gradient, as opaque ARGB values.
struct Palette {
    QRgb from;
    QRgb to;
};
// Blue, teal, indigo, brown, chosen by the card's position.
constexpr Palette kPalettes[] = {
    {0xFF2F7BFF, 0xFF0B3DA8},
    {0xFF15B3A3, 0xFF0B6B66},
    {0xFF5B5FEF, 0xFF2B2A8C},
    {0xFFB07A4F, 0xFF5E3B22},
};

// A filled circle that carries the availability tooltip.
class StatusDotWidget : public QWidget {
public:
    StatusDotWidget(const QColor &color, QWidget *parent) : QWidget(parent), m_color(color) { setFixedSize(14, 14); }
    void setColor(const QColor &color) {
        if (color == m_color) return;
        m_color = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Qt::white, 2));
        painter.setBrush(m_color);
        // The 2-pixel pen is centred on the outline, so 1 pixel of it falls outside the ellipse.
        // Insetting the 14-pixel square by 1 gives a 12-pixel ellipse whose white ring just
        // reaches the widget's edge instead of being cut off.
        painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    }

private:
    QColor m_color;
};

} // namespace

ConnectionHistoryCard::ConnectionHistoryCard(const ConnectionHistoryEntry &entry, int position,
                                             std::optional<bool> available, const QString &previewFile,
                                             QWidget *parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("historyCard"));
    setCursor(Qt::PointingHandCursor);

    m_dot = new StatusDotWidget(availabilityColor(available), this);
    m_dot->setObjectName(QStringLiteral("availabilityDot"));

    m_star = new QLabel(this);
    m_star->setObjectName(QStringLiteral("favoriteMark"));

    m_menuButton = new QToolButton(this);
    m_menuButton->setObjectName(QStringLiteral("cardMenuButton"));
    m_menuButton->setToolTip(QStringLiteral("Opciones del equipo"));
    m_menuButton->setIcon(homeIcon(HomeGlyph::more, Qt::white));
    m_menuButton->setAutoRaise(true);
    m_menuButton->setPopupMode(QToolButton::InstantPopup);
    m_menuButton->setStyleSheet(QStringLiteral("QToolButton { background: rgba(0,0,0,0.25); border-radius: 8px; padding: 4px; }"
                                               "QToolButton::menu-indicator { image: none; }"));
    auto *menu = new QMenu(m_menuButton);
    // The data strings, not the visible labels, choose the signal in the handler below, so both
    // places must use the same values.
    menu->addAction(QStringLiteral("Conectar"))->setData(QStringLiteral("connect"));
    menu->addAction(QStringLiteral("Editar equipo"))->setData(QStringLiteral("edit"));
    menu->addAction(QStringLiteral("Quitar de recientes"))->setData(QStringLiteral("remove"));
    // Reads m_entry when an action is chosen, not when the menu is built, so a menu left open
    // across a setState call sends the updated entry.
    connect(menu, &QMenu::triggered, this, [this](QAction *action) {
        const QString value = action->data().toString();
        if (value == QLatin1String("connect")) emit reconnectRequested(m_entry);
        else if (value == QLatin1String("edit")) emit editRequested(m_entry);
        else if (value == QLatin1String("remove")) emit removeRequested(m_entry);
    });
    m_menuButton->setMenu(menu);
    // m_stateSet is still false here, so this first call fills the star, the tooltip and the
    // stored values even where the arguments equal the members' defaults.
    setState(entry, position, available, previewFile);
}

void ConnectionHistoryCard::setState(const ConnectionHistoryEntry &entry, int position,
                                     std::optional<bool> available, const QString &previewFile) {
    bool repaint = false;
    if (!m_stateSet || entry.isFavorite != m_entry.isFavorite) {
        m_star->setPixmap(entry.isFavorite ? homeIcon(HomeGlyph::star, QColor::fromRgba(0xFFFFC83D)).pixmap(20, 20)
                                           : homeIcon(HomeGlyph::starOutline, Qt::white).pixmap(20, 20));
        m_star->adjustSize();
    }
    if (!m_stateSet || available != m_available) {
        static_cast<StatusDotWidget *>(m_dot)->setColor(availabilityColor(available));
        m_dot->setToolTip(availabilityTip(available));
        m_available = available;
    }
    // These values are drawn by paintEvent. Favourite mark and availability are absent because
    // their child widgets were already updated above.
    if (!m_stateSet || entry.displayName != m_entry.displayName || entry.group != m_entry.group ||
        entry.lastConnectedAt != m_entry.lastConnectedAt || entry.hasSavedPassword != m_entry.hasSavedPassword ||
        position != m_position) {
        repaint = true;
    }
    // Stored only after the comparisons above; any earlier, the entry would be compared with
    // itself and no change would be noticed.
    m_entry = entry;
    m_position = position;
    m_stateSet = true;

    // The preview's existence is checked at every redraw; a picture that cannot be read shows
    // nothing.
    const QFileInfo preview(previewFile);
    // Path, modification time and size together reveal a file rewritten under the same name. A
    // missing file gives an empty stamp, so a deleted preview also differs from the stored stamp
    // and gets cleared.
    const QString stamp = preview.exists() ? previewFile + QLatin1Char('|') +
                                                 preview.lastModified().toString(Qt::ISODateWithMs) +
                                                 QLatin1Char('|') + QString::number(preview.size())
                                           : QString();
    if (stamp != m_previewStamp) {
        m_previewStamp = stamp;
        // Dropped first, because a missing file is never loaded and would otherwise leave the old
        // picture showing. The stamp is kept even if loading fails, so an unreadable file is not
        // tried again until it changes.
        m_preview = QImage();
        if (!stamp.isEmpty()) m_preview.load(previewFile);
        repaint = true;
    }
    if (repaint) update();
}

QString ConnectionHistoryCard::titleFor(const ConnectionHistoryEntry &entry) {
    return entry.displayName.isEmpty() ? formatId(entry.id) : entry.displayName;
}

// The time is converted to the local zone first. For the group "Oficina" and a last connection on
// 5 March at 14:07 local time, the result is "Oficina · 05/03 · 14:07".
QString ConnectionHistoryCard::subtitleFor(const ConnectionHistoryEntry &entry) {
    const QDateTime local = entry.lastConnectedAt.toLocalTime();
    const QString time = local.toString(QStringLiteral("dd/MM")) + QStringLiteral(" · ") +
                         local.toString(QStringLiteral("HH:mm"));
    const QString lead = entry.group.isEmpty() ? QStringLiteral("ID ") + formatId(entry.id) : entry.group;
    return lead + QStringLiteral(" · ") + time;
}

QString ConnectionHistoryCard::availabilityTip(std::optional<bool> available) {
    if (!available) return QStringLiteral("Comprobando disponibilidad");
    return *available ? QStringLiteral("Equipo activo") : QStringLiteral("Equipo desconectado");
}

// No value means the check has no answer yet and gives grey; true gives green and false red.
// availabilityTip distinguishes the same three states.
QColor ConnectionHistoryCard::availabilityColor(std::optional<bool> available) {
    if (!available) return QColor::fromRgba(0xFFB9C4D0);
    return QColor::fromRgba(*available ? 0xFF3FE070 : 0xFFFF5B66);
}

// The star is placed from the menu button's left edge, so the button must be sized and moved
// first. On a card 300 wide with a 30-wide button, the button lands at x 258 and a 20-wide star at
// 230.
void ConnectionHistoryCard::resizeEvent(QResizeEvent *) {
    m_dot->move(16, 16);
    m_menuButton->adjustSize();
    m_menuButton->move(width() - m_menuButton->width() - 12, 10);
    m_star->adjustSize();
    m_star->move(m_menuButton->x() - m_star->width() - 8, 14);
}

void ConnectionHistoryCard::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    // Everything painted from here on is cut to the rounded corners, the preview included.
    painter.setClipPath(clip);

    // The divisor must match the number of palettes, and the position must not be negative, since
    // % keeps the sign. Position 5 gives index 1, teal.
    const Palette &palette = kPalettes[m_position % 4];
    QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
    gradient.setColorAt(0, QColor::fromRgba(palette.from));
    gradient.setColorAt(1, QColor::fromRgba(palette.to));
    painter.fillRect(rect(), gradient);

    if (!m_preview.isNull()) {
        // Centred; scaled down to fit when larger than the card, never enlarged.
        QSize size = m_preview.size();
        // A 1920x1080 preview on a 344x200 card becomes 344x193 and is drawn at (0, 3); a 100x100
        // one keeps its size.
        if (size.width() > width() || size.height() > height()) size.scale(this->size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
        painter.drawImage(target, m_preview);
    }

    // The large faint monitor in the top right corner.
    const int decoration = height() / 2;
    painter.setOpacity(0.14);
    painter.drawPixmap(width() - decoration - 12, 20,
                       homeIcon(HomeGlyph::monitor, Qt::white, decoration).pixmap(decoration, decoration));
    // Restored at once, or the strip, icons and texts below would be just as faint.
    painter.setOpacity(1);

    // The darkening strip behind the texts.
    const int strip = 74;
    // The gradient spans exactly the strip, from transparent at its top to dark at the card's
    // bottom, so no hard edge shows and the white texts stand out from a bright preview.
    QLinearGradient shade(0, height() - strip, 0, height());
    shade.setColorAt(0, QColor(0, 0, 0, 0));
    shade.setColorAt(1, QColor(0, 0, 0, 170));
    painter.fillRect(QRect(0, height() - strip, width(), strip), shade);

    painter.drawPixmap(16, height() - 50, homeIcon(HomeGlyph::monitor, Qt::white, 22).pixmap(22, 22));
    int right = width() - 16;
    if (m_entry.hasSavedPassword) {
        painter.drawPixmap(right - 18, height() - 46, homeIcon(HomeGlyph::lock, Qt::white, 18).pixmap(18, 18));
        // 18 pixels of lock plus a gap of 8. On a card 300 wide, right drops from 284 to 258,
        // leaving 212 pixels for each text before it is elided.
        right -= 26;
    }
    QFont titleFont = font();
    titleFont.setPixelSize(16);
    titleFont.setBold(true);
    painter.setFont(titleFont);
    painter.setPen(Qt::white);
    const int textLeft = 46;
    const QFontMetrics titleMetrics(titleFont);
    // The point is the text's baseline, not its top: the title sits 20 pixels above the subtitle's
    // baseline.
    painter.drawText(QPoint(textLeft, height() - 36),
                     titleMetrics.elidedText(titleFor(m_entry), Qt::ElideRight, right - textLeft));
    QFont smallFont = font();
    smallFont.setPixelSize(13);
    painter.setFont(smallFont);
    painter.setPen(QColor(255, 255, 255, 215));
    painter.drawText(QPoint(textLeft, height() - 16),
                     QFontMetrics(smallFont).elidedText(subtitleFor(m_entry), Qt::ElideRight, right - textLeft));
}

// Acts on release, so dragging off the card before letting go cancels the click.
void ConnectionHistoryCard::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit reconnectRequested(m_entry);
}

} // namespace ostrel
