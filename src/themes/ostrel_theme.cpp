/*
 * Supplies the dark colour set and turns any such set into application-wide looks. apply() puts
 * the colours into a palette for plain widgets, then sets the font and the sheet that styleSheet()
 * builds from the same colours. formatId() stands apart and only groups an ID for display.
 */
#include "themes/ostrel_theme.h"

#include <QApplication>
#include <QFont>
#include <QPalette>

namespace ostrel {

const OstrelThemeColors &OstrelTheme::remote()
{
    // Built once on first use and kept until the program ends, so callers may hold the reference.
    // The values are 0xAARRGGBB, and the leading FF makes each colour opaque.
    static const OstrelThemeColors theme{
        .primary = QColor::fromRgba(0xFF7CE3BC),
        .onPrimary = QColor::fromRgba(0xFF062117),
        .secondary = QColor::fromRgba(0xFF03DAC6),
        .error = QColor::fromRgba(0xFFFF7A8A),
        .surface = QColor::fromRgba(0xFF101D32),
        .onSurface = QColor::fromRgba(0xFFF4F8FF),
        .background = QColor::fromRgba(0xFF07101F),
        .dialog = QColor::fromRgba(0xFF182A45),
        .dialogTitle = QColor::fromRgba(0xFFF4F8FF),
        .dialogContent = QColor::fromRgba(0xFFB7C5D8),
        .snackBar = QColor::fromRgba(0xFF182A45),
        .onSnackBar = QColor::fromRgba(0xFFF4F8FF),
        .progress = QColor::fromRgba(0xFF7CE3BC),
        .progressTrack = QColor::fromRgba(0xFF2A3B55),
        .body = QColor::fromRgba(0xFFF4F8FF),
        .bodySecondary = QColor::fromRgba(0xFFB7C5D8),
        .dark = true,
    };
    return theme;
}

QString OstrelTheme::styleSheet(const OstrelThemeColors &t)
{
    // HexRgb writes #rrggbb and drops alpha, so a translucent colour would come out opaque in the
    // sheet.
    auto hex = [](const QColor &c) { return c.name(QColor::HexRgb); };
    // The first arg() call fills %1 to %9 in a single pass. The second fills the lowest marker
    // still left, which is %10, so the body colour must stay in its own later call. A new marker
    // has to be numbered with that order in mind.
    return QStringLiteral(
               "QToolBar, #sessionToolBar { background: %1; border: none; }"
               "QDialog { background: %2; border-radius: 20px; }"
               "QDialog #dialogTitle { color: %3; font-size: 21px; font-weight: bold; }"
               "QDialog #dialogContent { color: %4; font-size: 14px; }"
               "#transientMessage { background: %2; color: %5; border-radius: 6px; padding: 10px 16px; }"
               "QProgressBar { background: %6; border: none; border-radius: 2px; }"
               "QProgressBar::chunk { background: %7; border-radius: 2px; }"
               "QPushButton { background: %8; color: %9; border: none; border-radius: 8px; padding: 8px 18px; }"
               "QPushButton:disabled { background: %6; color: %4; }"
               "QToolButton { background: transparent; color: %10; border: none; border-radius: 6px; padding: 4px; }"
               "QToolButton:hover { background: %6; }"
               "QToolButton:disabled { color: %4; }")
        .arg(hex(t.surface), hex(t.dialog), hex(t.dialogTitle), hex(t.dialogContent), hex(t.onSnackBar),
             hex(t.progressTrack), hex(t.progress), hex(t.primary), hex(t.onPrimary))
        .arg(hex(t.body));
}

void OstrelTheme::apply(QApplication &application, const OstrelThemeColors &t)
{
    QPalette palette;
    // setColor() without a colour group sets the active, inactive and disabled groups alike, so
    // the palette does not dim disabled widgets; the sheet's :disabled rules do that for buttons.
    palette.setColor(QPalette::Window, t.background);
    palette.setColor(QPalette::WindowText, t.body);
    palette.setColor(QPalette::Base, t.surface);
    palette.setColor(QPalette::AlternateBase, t.dialog);
    palette.setColor(QPalette::Text, t.body);
    palette.setColor(QPalette::PlaceholderText, t.bodySecondary);
    palette.setColor(QPalette::Button, t.surface);
    palette.setColor(QPalette::ButtonText, t.body);
    palette.setColor(QPalette::Highlight, t.primary);
    palette.setColor(QPalette::HighlightedText, t.onPrimary);
    palette.setColor(QPalette::ToolTipBase, t.dialog);
    palette.setColor(QPalette::ToolTipText, t.body);
    palette.setColor(QPalette::Link, t.secondary);
    palette.setColor(QPalette::BrightText, t.error);
    application.setPalette(palette);

    QFont font(QStringLiteral("Segoe UI"));
    // The hint guides Qt's choice of a substitute where the named family is not installed.
    font.setStyleHint(QFont::SansSerif);
    application.setFont(font);
    application.setStyleSheet(styleSheet(t));
}

QString formatId(const QString &id)
{
    // Only the length is checked, not that the characters are digits. An ID that already has its
    // spaces is eleven characters long and so comes back unchanged.
    if (id.size() != 9)
        return id;
    return id.left(3) + QLatin1Char(' ') + id.mid(3, 3) + QLatin1Char(' ') + id.mid(6, 3);
}

} // namespace ostrel
