#pragma once
// The light theme of the main window: colours, text sizes and the style sheet of its screens.

#include "themes/ostrel_theme.h"

#include <QColor>
#include <QString>

class QApplication;

namespace ostrel {

// Event thread only (touches the application's palette and style sheet).
class OstrelLightTheme {
public:
    static constexpr QRgb kSeed = 0xFF146BFF;
    static constexpr QRgb kPageBackground = 0xFFF4F7FB;
    static constexpr QRgb kMutedText = 0xFF66768C;
    static constexpr QRgb kOutline = 0xFFE2E8F0;
    static constexpr QRgb kRail = 0xFF0B1A33;

    static const OstrelThemeColors &colors();
    // Palette and font as the shared themes set them, then the home screens' style sheet.
    static void apply(QApplication &application);
    static QString styleSheet();

    OstrelLightTheme() = delete;
};

} // namespace ostrel
