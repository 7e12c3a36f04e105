// The one place that picks the Linux implementation of each service.
#include "services.h"

namespace ostrel::native {

ScreenCapturer &screenCapturer() { return x11ScreenCapturer(); }
ChangeTracker &changeTracker() { return x11ChangeTracker(); }
InputInjector &inputInjector() { return x11InputInjector(); }
AppWindows &appWindows() { return x11AppWindows(); }
SecretProtector &secretProtector() { return localSecretProtector(); }

} // namespace ostrel::native
