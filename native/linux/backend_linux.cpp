// The one place that picks the Linux implementation of each service.
#include "services.h"

namespace ostrel::native {

// Implementations, each in its own file.
ScreenCapturer &x11ScreenCapturer();
ChangeTracker &x11ChangeTracker();
InputInjector &x11InputInjector();
AppWindows &x11AppWindows();
SecretProtector &localSecretProtector(); // the keyring, or the key file without one

ScreenCapturer &screenCapturer() { return x11ScreenCapturer(); }
ChangeTracker &changeTracker() { return x11ChangeTracker(); }
InputInjector &inputInjector() { return x11InputInjector(); }
AppWindows &appWindows() { return x11AppWindows(); }
SecretProtector &secretProtector() { return localSecretProtector(); }

} // namespace ostrel::native
