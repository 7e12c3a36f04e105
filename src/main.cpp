// The one executable of the product; its arguments pick the role it plays.
#include "app/process_role.h"
#include "app/startup.h"

#include <QApplication>

#ifdef Q_OS_WIN
#include "app/windows_frame.h"
#endif

int main(int argc, char **argv) {
    // Taken before QApplication strips the options it recognises for itself.
    const QStringList arguments = ostrel::applicationArguments(argc, argv);
    ostrel::chooseHostSessionPlatform(arguments);
    QApplication application(argc, argv);
#ifdef Q_OS_WIN
    ostrel::followSystemFrameTheme();
#endif
    return ostrel::runProcess(arguments);
}
