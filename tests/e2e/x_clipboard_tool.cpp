// A tiny X clipboard client for the end-to-end tests, run on the host's display with Qt's xcb
// platform: "set TEXT" owns the clipboard with TEXT (plain text) and serves it until it is
// killed; "get" prints the clipboard's plain text once and exits.
#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() == 3 && arguments[1] == QLatin1String("set")) {
        QGuiApplication::clipboard()->setText(arguments[2]);
        std::puts("ready");
        std::fflush(stdout);
        return application.exec();
    }
    if (arguments.size() == 2 && arguments[1] == QLatin1String("get")) {
        const QByteArray text = QGuiApplication::clipboard()->text().toUtf8();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        return 0;
    }
    std::fputs("usage: x_clipboard_tool set TEXT | get\n", stderr);
    return 2;
}
