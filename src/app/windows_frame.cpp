#include "app/windows_frame.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

#include <windows.h>
#include <dwmapi.h>

namespace ostrel {

namespace {

// DWMWA_USE_IMMERSIVE_DARK_MODE: 20 since Windows 10 20H1; mingw's headers of this version do not
// name it yet.
constexpr DWORD kImmersiveDarkMode = 20;

void applyFrameTheme(QWindow *window, FrameTheme theme) {
    if (theme == FrameTheme::unknown || !window || !window->handle()) return;
    const BOOL dark = theme == FrameTheme::dark;
    DwmSetWindowAttribute(reinterpret_cast<HWND>(window->winId()), kImmersiveDarkMode, &dark, sizeof dark);
}

void applyToAll() {
    const FrameTheme theme = systemFrameTheme();
    for (QWindow *window : QGuiApplication::topLevelWindows()) applyFrameTheme(window, theme);
}

// New windows: the rule applies when the native window is made (before it is first shown).
class NewWindowWatcher : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::WinIdChange || event->type() == QEvent::Show) {
            if (auto *widget = qobject_cast<QWidget *>(watched); widget && widget->isWindow())
                applyFrameTheme(widget->windowHandle(), systemFrameTheme());
        }
        return false;
    }
};

// The system's announcements of a changed theme: a setting change named "ImmersiveColorSet", and
// a changed colourisation of the frames.
class ThemeChangeFilter : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override {
        if (type != "windows_generic_MSG") return false;
        const auto *msg = static_cast<const MSG *>(message);
        const bool settingChanged =
            msg->message == WM_SETTINGCHANGE && msg->lParam &&
            lstrcmpiW(reinterpret_cast<const wchar_t *>(msg->lParam), L"ImmersiveColorSet") == 0;
        if (settingChanged || msg->message == WM_DWMCOLORIZATIONCOLORCHANGED) applyToAll();
        return false;
    }
};

} // namespace

FrameTheme systemFrameTheme() {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return FrameTheme::unknown;
    return value == 0 ? FrameTheme::dark : FrameTheme::light;
}

void followSystemFrameTheme() {
    static ThemeChangeFilter filter;
    qApp->installNativeEventFilter(&filter);
    qApp->installEventFilter(new NewWindowWatcher(qApp));
}

} // namespace ostrel
