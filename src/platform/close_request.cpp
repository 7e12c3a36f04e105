#include "platform/close_request.h"

#ifdef _WIN32
#include <QWinEventNotifier>
#include <windows.h>
#endif

namespace ostrel {

#ifdef _WIN32
struct CloseRequestWatch::Native {
    HANDLE event = nullptr;
    std::unique_ptr<QWinEventNotifier> notifier;
    ~Native() {
        notifier.reset();
        if (event) CloseHandle(event);
    }
};

std::unique_ptr<CloseRequestWatch> CloseRequestWatch::start() {
    std::unique_ptr<CloseRequestWatch> watch(new CloseRequestWatch);
    // Opened if another copy made it; never set by us.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, kCloseRequestEventName);
    if (!event) return watch;
    watch->m_native = std::make_unique<Native>();
    watch->m_native->event = event;
    watch->m_native->notifier = std::make_unique<QWinEventNotifier>(event);
    CloseRequestWatch *self = watch.get();
    QObject::connect(watch->m_native->notifier.get(), &QWinEventNotifier::activated, self, [self] {
        // A manual-reset event stays set: one report is enough.
        self->m_native->notifier->setEnabled(false);
        emit self->requested();
    });
    return watch;
}
#else
struct CloseRequestWatch::Native {};

std::unique_ptr<CloseRequestWatch> CloseRequestWatch::start() {
    return std::unique_ptr<CloseRequestWatch>(new CloseRequestWatch);
}
#endif

CloseRequestWatch::~CloseRequestWatch() = default;

} // namespace ostrel
