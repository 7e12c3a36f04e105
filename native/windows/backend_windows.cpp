// The one place that picks the Windows implementation of each service.
#include "services.h"

namespace ostrel::native {

// Implementations, each in its own file.
ScreenCapturer &windowsScreenCapturer();
ChangeTracker &windowsChangeTracker();
InputInjector &sendInputInjector();
AppWindows &win32AppWindows();
SecretProtector &dpapiSecretProtector();

ScreenCapturer &screenCapturer() { return windowsScreenCapturer(); }
ChangeTracker &changeTracker() { return windowsChangeTracker(); }
InputInjector &inputInjector() { return sendInputInjector(); }
AppWindows &appWindows() { return win32AppWindows(); }
SecretProtector &secretProtector() { return dpapiSecretProtector(); }

} // namespace ostrel::native
