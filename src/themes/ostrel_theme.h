#pragma once
// The visual themes of the product's windows, and the display form of device IDs.

#include <QColor>
#include <QString>

class QApplication;

namespace ostrel {

struct OstrelThemeColors {
    QColor primary;
    QColor onPrimary;
    QColor secondary;
    QColor error;
    QColor surface;
    QColor onSurface;
    QColor background;
    QColor dialog;
    QColor dialogTitle;
    QColor dialogContent;
    QColor snackBar;
    QColor onSnackBar;
    QColor progress;
    QColor progressTrack;
    QColor body;
    QColor bodySecondary;
    bool dark = false;
};

// Event thread only (touches the application's palette and style sheet).
class OstrelTheme {
public:
    // The dark theme of the session-window process.
    static const OstrelThemeColors &remote();
    // Palette, font ("Segoe UI" asked first, the system's sans-serif standing in) and the style
    // sheet of tool bars, dialogs, transient messages and progress bars.
    static void apply(QApplication &application, const OstrelThemeColors &theme);
    static QString styleSheet(const OstrelThemeColors &theme);

    OstrelTheme() = delete;
};

// A device ID of exactly nine characters as three groups of three separated by single spaces
// ("123 456 789"); any other text unchanged.
QString formatId(const QString &id);

} // namespace ostrel
