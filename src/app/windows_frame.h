#pragma once
// Windows only: the title bars of the program's windows follow the user's app theme (the
// "AppsUseLightTheme" setting): dark frames while apps are set to dark, and again at once when
// the user changes the setting.

namespace ostrel {

// Installs the rule on the running application: every top-level window gets it when its native
// window appears, and all of them again when the system announces a theme change. Call once,
// after the QApplication exists.
void followSystemFrameTheme();

// Whether apps are set to dark: the DWORD value "AppsUseLightTheme" under the current user's
// "Software\Microsoft\Windows\CurrentVersion\Themes\Personalize" is 0. Empty when it cannot be
// read (the frames then stay as the system draws them).
enum class FrameTheme { unknown, light, dark };
FrameTheme systemFrameTheme();

} // namespace ostrel
