/*
 * Gives the application its light look from two sources: a colour set that feeds the shared
 * palette code, and a fixed style sheet with its own literal colours. apply() runs the shared
 * OstrelTheme::apply() first and then puts this sheet in place of the one set there. The two
 * sources are not linked, so a colour change usually has to be made in both.
 */
#include "themes/ostrel_theme_light.h"

#include <QApplication>

namespace ostrel {

// Feeds the palette through apply(); styleSheet() does not read it. The body colour 0xFF102036,
// for example, appears again in the sheet as #102036, and changing only one of them leaves styled
// labels and palette-drawn text in different colours.
const OstrelThemeColors &OstrelLightTheme::colors() {
    // Created on the first call and shared by later ones, so the returned reference stays valid
    // while the program runs.
    static const OstrelThemeColors theme{
        .primary = QColor::fromRgba(kSeed),
        .onPrimary = QColor::fromRgba(0xFFFFFFFF),
        .secondary = QColor::fromRgba(0xFF138461),
        .error = QColor::fromRgba(0xFFE05252),
        .surface = QColor::fromRgba(0xFFFFFFFF),
        .onSurface = QColor::fromRgba(0xFF102036),
        .background = QColor::fromRgba(kPageBackground),
        .dialog = QColor::fromRgba(0xFFFFFFFF),
        .dialogTitle = QColor::fromRgba(0xFF102036),
        .dialogContent = QColor::fromRgba(kMutedText),
        .snackBar = QColor::fromRgba(0xFF1E2B3F),
        .onSnackBar = QColor::fromRgba(0xFFFFFFFF),
        .progress = QColor::fromRgba(kSeed),
        .progressTrack = QColor::fromRgba(kOutline),
        .body = QColor::fromRgba(0xFF102036),
        .bodySecondary = QColor::fromRgba(kMutedText),
        .dark = false,
    };
    return theme;
}

// Rules find widgets by object name (#topBar) or by dynamic property ([role="title"]), so renaming
// either in the widget code silently drops the styling. Qt does not re-evaluate property selectors
// by itself: after a change to a property such as "selected" on a shown widget, its style must be
// unpolished and polished again. Where rules overlap, the more specific one wins property by
// property: a caption inside the navigation rail takes #7F93B2 from the rail's rule but keeps the
// 12px bold text of the general caption rule.
QString OstrelLightTheme::styleSheet() {
    // Sizes in pixels at 96 DPI: headline 29 bold, title 20 bold, body 15 and 14 (muted).
    return QStringLiteral(R"(
QWidget#homePage, QWidget#homeContent { background: #F4F7FB; }
QLabel { color: #102036; font-size: 15px; }
QLabel[role="headline"] { font-size: 29px; font-weight: bold; }
QLabel[role="title"] { font-size: 20px; font-weight: bold; }
QLabel[role="muted"] { font-size: 14px; color: #66768C; }
QLabel[role="caption"] { font-size: 12px; font-weight: bold; color: #66768C; letter-spacing: 1px; }
QLabel[role="value"] { font-size: 26px; font-weight: bold; }
QFrame#navigationRail { background: #0B1A33; }
QFrame#navigationRail QLabel { color: #C9D6EA; }
QFrame#navigationRail QLabel[role="caption"] { color: #7F93B2; }
QFrame#navigationRail QFrame#railDivider { background: #1F3252; max-height: 1px; }
QPushButton[nav="true"] { background: transparent; color: #C9D6EA; border: none; border-radius: 12px;
  padding: 12px 16px; text-align: left; font-size: 15px; }
QPushButton[nav="true"]:hover { background: #15294A; }
QPushButton[nav="true"][selected="true"] { background: #146BFF; color: white; font-weight: bold; }
QFrame#railFooter { background: #12243F; border-radius: 12px; }
QFrame#topBar { background: white; border-bottom: 1px solid #E2E8F0; }
QLabel#versionBox, QLabel#railVersion { background: #EEF3FA; color: #44546A; border-radius: 8px;
  padding: 4px 10px; font-size: 13px; }
QFrame#railFooter QLabel { color: #C9D6EA; font-size: 13px; }
/* A radius above half the height makes Qt draw square corners: the chip's height is fixed. */
QPushButton#statusChip { border: 1px solid #E2E8F0; border-radius: 14px; padding: 0px 14px;
  min-height: 30px; max-height: 30px; background: white; font-size: 14px; font-weight: bold; }
QFrame[panel="true"] { background: white; border: 1px solid #E2E8F0; border-radius: 20px; }
QFrame[panel="true"] QLabel { border: none; background: transparent; }
QFrame#overviewBanner { border: none; border-radius: 24px;
  background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #146BFF, stop:1 #0B3DA8); }
QFrame#overviewBanner QLabel { color: white; background: transparent; }
QFrame#overviewBanner QLabel[role="caption"] { color: #BFD4FF; }
QFrame#overviewMetric { background: rgba(255,255,255,0.12); border-radius: 16px; }
QFrame#shareBanner { background: #FDECEC; border: 1px solid #F7C4C4; border-radius: 18px; }
QFrame#shareBanner QLabel { color: #7A1F1F; font-weight: bold; background: transparent; }
QPushButton#stopSharingButton { background: #E05252; color: white; border: none; border-radius: 10px;
  padding: 10px 18px; font-weight: bold; }
QFrame#headingIcon { background: #E8F0FF; border-radius: 12px; }
QFrame[divider="true"] { background: #E2E8F0; max-height: 1px; min-height: 1px; border: none; }
QLineEdit { lineedit-password-character: 8226; background: #F4F7FB; border: 1px solid #E2E8F0; border-radius: 12px; padding: 10px 12px;
  font-size: 15px; color: #102036; }
QLineEdit:focus { border: 1.5px solid #146BFF; }
QPushButton#connectButton, QPushButton[primary="true"] { background: #146BFF; color: white; border: none;
  border-radius: 12px; padding: 12px 18px; font-size: 15px; font-weight: bold; }
QPushButton#connectButton:disabled, QPushButton[primary="true"]:disabled { background: #9DBDF5; }
QPushButton[secondary="true"] { background: #EEF3FA; color: #146BFF; border: none; border-radius: 12px;
  padding: 10px 16px; font-size: 14px; font-weight: bold; }
QPushButton[secondary="true"]:disabled { color: #9AA8BA; }
QToolButton[iconButton="true"] { background: #EEF3FA; border: none; border-radius: 10px; padding: 6px; }
QToolButton[iconButton="true"]:hover { background: #DCE7F8; }
QCheckBox { font-size: 14px; color: #102036; }
QFrame#dialogPanel { background: white; border-radius: 24px; }
QFrame#dialogPanel QLabel#dialogTitle { font-size: 21px; font-weight: bold; color: #102036; }
QFrame#dialogPanel QLabel#dialogContent { font-size: 14px; color: #66768C; }
QLabel#dialogError { color: #E05252; font-size: 13px; }
QLabel#transientMessage { background: #1E2B3F; color: white; border-radius: 10px; padding: 12px 18px;
  font-size: 14px; }
)");
}

void OstrelLightTheme::apply(QApplication &application) {
    // Sets the palette and the font, which this class does not set itself, and also installs the
    // shared sheet filled with the light colours.
    OstrelTheme::apply(application, colors());
    // Must follow the call above, because setStyleSheet() replaces the whole application sheet
    // rather than adding to it. In the opposite order the shared sheet would win and the rules for
    // named widgets would be lost. For the same reason, shared rules such as those for
    // QProgressBar are not in force here unless they are repeated in this sheet.
    application.setStyleSheet(styleSheet());
}

} // namespace ostrel
