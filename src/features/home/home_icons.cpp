/*
 * Paints small glyphs as vector strokes and hands them out as icons with a normal and a
 * double-density pixmap. homeIcon prepares a transparent canvas for each density and scales the
 * painter, so that draw can keep to one 24-unit grid whatever size is asked for. draw sets a
 * common pen first, and the cases that need a solid shape then set the brush themselves. Nothing
 * is cached, so each call paints anew.
 */
#include "features/home/home_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace ostrel {

namespace {

// Ten points, 36 degrees apart, alternate between the outer radius (0.5 of the width) and the
// inner one (0.22). The angle starts at minus 90 degrees because y grows downwards, which puts the
// first tip on top: a 19-wide square centred on (12, 12) gives radii 9.5 and 4.18 and a first
// point at (12, 2.5).
QPainterPath starPath(const QRectF &r) {
    QPainterPath path;
    const QPointF c = r.center();
    for (int i = 0; i < 10; ++i) {
        const double radius = (i % 2 == 0 ? 0.5 : 0.22) * r.width();
        const double angle = -M_PI / 2 + i * M_PI / 5;
        const QPointF p(c.x() + radius * std::cos(angle), c.y() + radius * std::sin(angle));
        // The first point must be a moveTo, or the outline would start with a line from (0, 0).
        i == 0 ? path.moveTo(p) : path.lineTo(p);
    }
    path.closeSubpath();
    return path;
}

// Draws on a 24 x 24 grid.
void draw(QPainter &p, HomeGlyph glyph, const QColor &color) {
    // The width is in grid units and scales with the painter: at size 20 it becomes 2 * 20 / 24,
    // about 1.7 pixels. Strokes reach one unit beyond their coordinates, so shapes need that
    // margin to the grid's edge.
    QPen pen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
    case HomeGlyph::home:
        p.drawPolyline(QPolygonF({{4, 11}, {12, 4}, {20, 11}}));
        p.drawRect(QRectF(6.5, 10.5, 11, 9));
        break;
    case HomeGlyph::devices:
        p.drawRoundedRect(QRectF(3, 5, 13, 10), 1.5, 1.5);
        p.drawLine(QPointF(7, 19), QPointF(12, 19));
        p.drawRoundedRect(QRectF(17, 9, 5, 10), 1, 1);
        break;
    case HomeGlyph::history:
        // drawArc counts in sixteenths of a degree, counter-clockwise from three o'clock. From 200
        // over 290 degrees the arc ends at 130, leaving 70 degrees open at the upper left for the
        // arrowhead.
        p.drawArc(QRectF(4, 4, 16, 16), 200 * 16, 290 * 16);
        p.drawPolyline(QPolygonF({{12, 8}, {12, 12}, {15, 14}}));
        p.drawPolyline(QPolygonF({{3, 9}, {4.5, 12.5}, {8, 11}}));
        break;
    case HomeGlyph::settings:
        p.drawEllipse(QPointF(12, 12), 3, 3);
        for (int i = 0; i < 8; ++i) {
            const double a = i * M_PI / 4;
            p.drawLine(QPointF(12 + 6 * std::cos(a), 12 + 6 * std::sin(a)),
                       QPointF(12 + 8.5 * std::cos(a), 12 + 8.5 * std::sin(a)));
        }
        p.drawEllipse(QPointF(12, 12), 6, 6);
        break;
    case HomeGlyph::monitor:
        p.drawRoundedRect(QRectF(3, 4, 18, 12), 2, 2);
        p.drawLine(QPointF(12, 16), QPointF(12, 20));
        p.drawLine(QPointF(8, 20), QPointF(16, 20));
        break;
    case HomeGlyph::sharedScreen:
        p.drawRoundedRect(QRectF(3, 4, 18, 12), 2, 2);
        p.drawLine(QPointF(8, 20), QPointF(16, 20));
        p.drawLine(QPointF(9, 10), QPointF(15, 10));
        p.drawPolyline(QPolygonF({{13, 8}, {15, 10}, {13, 12}}));
        break;
    case HomeGlyph::shield:
    case HomeGlyph::verifiedUser: {
        QPainterPath path;
        path.moveTo(12, 3);
        path.lineTo(19, 6);
        path.cubicTo(19, 13, 16, 18, 12, 21);
        path.cubicTo(8, 18, 5, 13, 5, 6);
        path.closeSubpath();
        p.drawPath(path);
        if (glyph == HomeGlyph::verifiedUser) p.drawPolyline(QPolygonF({{9, 12}, {11, 14}, {15, 10}}));
        break;
    }
    case HomeGlyph::copy:
        p.drawRoundedRect(QRectF(8, 8, 12, 12), 2, 2);
        p.drawPolyline(QPolygonF({{5, 15}, {4, 15}, {4, 4}, {15, 4}, {15, 5}}));
        break;
    case HomeGlyph::eye:
    case HomeGlyph::eyeOff: {
        QPainterPath path;
        path.moveTo(2, 12);
        path.quadTo(12, 2, 22, 12);
        path.quadTo(12, 22, 2, 12);
        p.drawPath(path);
        p.drawEllipse(QPointF(12, 12), 3, 3);
        if (glyph == HomeGlyph::eyeOff) p.drawLine(QPointF(4, 4), QPointF(20, 20));
        break;
    }
    case HomeGlyph::arrowOut:
        p.drawLine(QPointF(6, 18), QPointF(18, 6));
        p.drawPolyline(QPolygonF({{9, 6}, {18, 6}, {18, 15}}));
        break;
    case HomeGlyph::lock:
        p.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
        // The upper half of an ellipse centred at y 10 ends at (8, 10) and (16, 10); the two short
        // lines carry it down to the body at y 11.
        p.drawArc(QRectF(8, 4, 8, 12), 0, 180 * 16);
        p.drawLine(QPointF(8, 10), QPointF(8, 11));
        p.drawLine(QPointF(16, 10), QPointF(16, 11));
        break;
    case HomeGlyph::check:
        p.drawPolyline(QPolygonF({{5, 12.5}, {10, 17}, {19, 7}}));
        break;
    case HomeGlyph::star:
        // The fill is added to the stroke, so the filled star and the outlined one have the same
        // outer size.
        p.setBrush(color);
        p.drawPath(starPath(QRectF(2.5, 2.5, 19, 19)));
        break;
    case HomeGlyph::starOutline:
        p.drawPath(starPath(QRectF(2.5, 2.5, 19, 19)));
        break;
    case HomeGlyph::more:
        p.setBrush(color);
        for (int y : {6, 12, 18}) p.drawEllipse(QPointF(12, y), 1.3, 1.3);
        break;
    case HomeGlyph::folder:
        p.drawPolygon(QPolygonF({{3, 6}, {10, 6}, {12, 8}, {21, 8}, {21, 19}, {3, 19}}));
        break;
    case HomeGlyph::stop:
        p.setBrush(color);
        p.drawRoundedRect(QRectF(7, 7, 10, 10), 1.5, 1.5);
        break;
    case HomeGlyph::refresh:
        // Starts at 60 degrees and runs 300, so the gap lies between three o'clock and 60 degrees,
        // beside the arrowhead.
        p.drawArc(QRectF(5, 5, 14, 14), 60 * 16, 300 * 16);
        p.drawPolyline(QPolygonF({{15.5, 2.5}, {15.5, 6.6}, {11.5, 6.6}}));
        break;
    case HomeGlyph::systemUpdate:
    case HomeGlyph::download:
        p.drawLine(QPointF(12, 4), QPointF(12, 15));
        p.drawPolyline(QPolygonF({{7, 10}, {12, 15}, {17, 10}}));
        p.drawLine(QPointF(5, 20), QPointF(19, 20));
        break;
    }
}

} // namespace

QIcon homeIcon(HomeGlyph glyph, const QColor &color, int size) {
    QIcon icon;
    for (const int scale : {1, 2}) {
        QPixmap pixmap(size * scale, size * scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // The divisor is a floating-point 24.0 on purpose: size 20 at scale 2 must give 1.67,
        // where integer division would give 1.
        painter.scale(size * scale / 24.0, size * scale / 24.0);
        draw(painter, glyph, color);
        painter.end();
        // Set after painting. A painter opened on a pixmap of ratio 2 already works in logical
        // units, and the scale above would then count twice.
        pixmap.setDevicePixelRatio(scale);
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace ostrel
