#pragma once
// The small line icons of the home screens, drawn with QPainter so they look the same everywhere.

#include <QColor>
#include <QIcon>

namespace ostrel {

enum class HomeGlyph {
    home, devices, history, settings, monitor, sharedScreen, shield, copy, eye, eyeOff, arrowOut,
    lock, check, star, starOutline, more, folder, verifiedUser, stop, systemUpdate, download, refresh,
};

// Event thread only (uses QPixmap). `size` in device-independent pixels.
QIcon homeIcon(HomeGlyph glyph, const QColor &color, int size = 20);

} // namespace ostrel
