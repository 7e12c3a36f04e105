// The headless demo's helper (scripts/demo): plays the host machine's main window and drives the
// displays.
//
//   viewer_demo_host serve PORT DISPLAY PASSWORD   registers the host on the server, shows a moving
//                                                  picture on DISPLAY, accepts every request and
//                                                  starts a host-session process for it; runs until
//                                                  SIGTERM or the end of standard input
//   viewer_demo_host screenshot DISPLAY FILE       writes DISPLAY's screen as a PNG
//   viewer_demo_host end-session DISPLAY           presses the session window's "Finalizar sesión"
#include "viewer_e2e_support.h"

#include "support/display/x_test_client.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <iostream>

#include <unistd.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

int serve(quint16 port, const std::string &display, const QString &password)
{
    PatternWindow desktop(display, 0, 0, 1280, 800, {70, 90, 120},
                          {{0, 0, 1280, 48, {20, 40, 90}},
                           {60, 110, 520, 300, {230, 230, 236}},
                           {640, 110, 580, 300, {245, 196, 40}},
                           {60, 470, 1160, 270, {60, 150, 90}}});
    int frame = 0;
    QTimer mover;
    QObject::connect(&mover, &QTimer::timeout, [&] {
        const int x = 60 + (frame * 12) % 1060;
        desktop.fill({60, 470, 1160, 270, {60, 150, 90}});
        desktop.fill({x, 540, 100, 100, {220, 50, 60}});
        ++frame;
    });
    mover.start(50);
    HostMainWindowDouble mainWindow(port, display, {password});
    std::printf("demo host registered on 127.0.0.1:%u\n", unsigned(port));
    std::fflush(stdout);
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        if (::read(0, buffer, sizeof buffer) <= 0)
            QCoreApplication::quit();
    });
    std::signal(SIGTERM, [](int) { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); });
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const QString mode = arguments.value(1);
    try {
        if (mode == QLatin1String("serve") && arguments.size() == 5)
            return serve(quint16(arguments[2].toUInt()), arguments[3].toStdString(), arguments[4]);
        if (mode == QLatin1String("screenshot") && arguments.size() == 4)
            return grabDisplay(arguments[2].toStdString()).save(arguments[3]) ? 0 : 1;
        if (mode == QLatin1String("end-session") && arguments.size() == 3) {
            const std::string display = arguments[2].toStdString();
            const QImage screen = grabDisplay(display);
            const QPoint end = findEndButton(screen);
            if (end.isNull()) {
                std::cerr << "no session window with a \"Finalizar sesión\" button on " << display << "\n";
                return 1;
            }
            inputOnDisplay(display, [&](NativeDesktopCore &core) {
                moveOnDisplay(core, end, screen.size());
                core.mouseButton(0, true);
                core.mouseButton(0, false);
            });
            return 0;
        }
    } catch (const std::exception &error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: viewer_demo_host serve PORT DISPLAY PASSWORD | screenshot DISPLAY FILE | end-session DISPLAY\n";
    return 2;
}
