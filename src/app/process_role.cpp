#include "app/process_role.h"

#include <QStringDecoder>

#ifdef Q_OS_WIN
#include <windows.h>
#include <shellapi.h>
#endif

namespace ostrel {

namespace {
const QString kHostSessionFlag = QStringLiteral("--host-session");
const QString kSessionWindowFlag = QStringLiteral("--session-window");
} // namespace

QStringList applicationArguments(int argc, const char *const *argv) {
    QStringList arguments;
#ifdef Q_OS_WIN
    // The narrow arguments are in the system's code page, which cannot hold every name: the
    // command line's own UTF-16 is the source, and an argument that is not valid UTF-16 (a lone
    // surrogate) becomes an empty text, as a malformed one does elsewhere.
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    int count = 0;
    if (wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 1; i < count; ++i) {
            const QString text = QString::fromWCharArray(wide[i]);
            bool valid = true;
            for (qsizetype at = 0; at < text.size() && valid; ++at) {
                const QChar c = text.at(at);
                if (c.isHighSurrogate()) valid = at + 1 < text.size() && text.at(++at).isLowSurrogate();
                else if (c.isLowSurrogate()) valid = false;
            }
            arguments.append(valid ? text : QString());
        }
        LocalFree(wide);
    }
#else
    for (int i = 1; i < argc; ++i) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                         QStringDecoder::Flag::ConvertInitialBom);
        QString text = decoder.decode(QByteArrayView(argv[i]));
        arguments.append(decoder.hasError() ? QString() : text);
    }
#endif
    return arguments;
}

void chooseHostSessionPlatform(const QStringList &arguments) {
    if (selectProcessRole(arguments) != ProcessRole::hostSession || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return;
    // The same test as the native core's (a Wayland session type, or a Wayland display alone).
    const QByteArray type = qgetenv("XDG_SESSION_TYPE");
    const bool wayland = type.isEmpty() ? !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
                                              qEnvironmentVariableIsEmpty("DISPLAY")
                                        : type == "wayland";
    if (wayland)
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

ProcessRole selectProcessRole(const QStringList &arguments) {
    if (arguments.contains(kHostSessionFlag)) return ProcessRole::hostSession;
    if (arguments.contains(kSessionWindowFlag)) return ProcessRole::sessionWindow;
    return ProcessRole::mainWindow;
}

std::optional<QString> findOption(const QStringList &arguments, const QString &name) {
    const QString prefix = QStringLiteral("--") + name + QLatin1Char('=');
    for (const QString &argument : arguments) {
        if (argument.startsWith(prefix)) return argument.mid(prefix.size());
    }
    return std::nullopt;
}

std::optional<quint16> parsePort(const QString &text) {
    qsizetype start = 0;
    if (!text.isEmpty() && (text[0] == QLatin1Char('+') || text[0] == QLatin1Char('-'))) start = 1;
    if (start == text.size()) return std::nullopt;
    for (qsizetype i = start; i < text.size(); ++i) {
        // Only ASCII digits: QChar::isDigit would also take digits of other scripts.
        if (text[i] < QLatin1Char('0') || text[i] > QLatin1Char('9')) return std::nullopt;
    }
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 10);
    if (!ok || value < 1 || value > 65535) return std::nullopt;
    return static_cast<quint16>(value);
}

RoleWindowParameters windowParametersFor(const QStringList &arguments) {
    const bool sessionWindow = arguments.contains(kSessionWindowFlag);
    const bool hostSession = arguments.contains(kHostSessionFlag);
    RoleWindowParameters parameters;
    if (sessionWindow) {
        // The window title has no accent, unlike the session screen's own title text.
        parameters.title = QStringLiteral("OstrelDesk - Sesion remota");
        parameters.origin = QPoint(36, 36);
        parameters.size = QSize(1440, 900);
    } else {
        parameters.title = QStringLiteral("OstrelDesk");
        parameters.origin = QPoint(10, 10);
        parameters.size = QSize(1280, 760);
    }
    parameters.shown = !hostSession;
    return parameters;
}

} // namespace ostrel
