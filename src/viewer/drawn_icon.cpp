#include "viewer/drawn_icon.h"

#include <QPainter>
#include <QPen>
#include <QPixmap>

namespace ostrel {

QIcon drawnIcon(const QColor &color, qreal penWidth, const std::function<void(QPainter &)> &draw)
{
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, penWidth);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    draw(painter);
    return QIcon(pixmap);
}

} // namespace ostrel
