// The one place that picks the Linux implementation of each service.
#include "services.h"

#include <cstdlib>
#include <cstring>

namespace ostrel::native {

// Implementations, each in its own file.
ScreenCapturer &x11ScreenCapturer();
ChangeTracker &x11ChangeTracker();
InputInjector &x11InputInjector();
AppWindows &x11AppWindows();
SecretProtector &localSecretProtector(); // the keyring, or the key file without one
ScreenCapturer &pipeWireScreenCapturer();
ChangeTracker &pipeWireChangeTracker();
InputInjector &waylandInputInjector();

namespace {

// Whether this process serves a Wayland desktop, decided once from its environment: a Wayland
// session says so in XDG_SESSION_TYPE; without it, a Wayland display and no X display mean the
// same. An X11 session (or anything else) keeps the X11 services.
bool waylandDesktop()
{
    static const bool wayland = [] {
        const auto set = [](const char *name) {
            const char *value = std::getenv(name);
            return value && *value;
        };
        if (const char *type = std::getenv("XDG_SESSION_TYPE"); type && *type)
            return std::strcmp(type, "wayland") == 0;
        return set("WAYLAND_DISPLAY") && !set("DISPLAY");
    }();
    return wayland;
}

} // namespace

ScreenCapturer &screenCapturer() { return waylandDesktop() ? pipeWireScreenCapturer() : x11ScreenCapturer(); }
ChangeTracker &changeTracker() { return waylandDesktop() ? pipeWireChangeTracker() : x11ChangeTracker(); }
InputInjector &inputInjector() { return waylandDesktop() ? waylandInputInjector() : x11InputInjector(); }
AppWindows &appWindows() { return x11AppWindows(); }
SecretProtector &secretProtector() { return localSecretProtector(); }

} // namespace ostrel::native
