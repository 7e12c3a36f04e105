#pragma once
// The event loop that the targets driving channels and links need: one Qt application for the
// whole run, and a bounded spin until a condition holds.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <functional>

namespace ostrel::fuzz {

inline void ensureApplication() {
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *application = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)application;
}

// Turns the event loop until `done` holds; a step that never finishes is a finding (abort).
inline void spinUntil(const std::function<bool()> &done, int limitMs = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs) std::abort();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

} // namespace ostrel::fuzz
