#pragma once

#include <QColor>
#include <QIcon>

#include <functional>

class QPainter;

namespace ostrel {

// A small line icon drawn on a 48 × 48 canvas in `color` with round caps and joins, so that the
// viewer's screens need no icon files. `draw` paints with the prepared pen.
QIcon drawnIcon(const QColor &color, qreal penWidth, const std::function<void(QPainter &)> &draw);

} // namespace ostrel
