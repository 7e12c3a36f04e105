#pragma once
// How a process of the one executable learns its role and reads its command-line options.

#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

namespace ostrel {

enum class ProcessRole { mainWindow, hostSession, sessionWindow };

// The program's arguments without the program name, each decoded as strict UTF-8; an argument
// that is not UTF-8 becomes an empty text. Read from argv before Qt removes its own options.
QStringList applicationArguments(int argc, const char *const *argv);

// Role flags are compared with each argument as a whole; "--host-session" wins over
// "--session-window" wherever each appears.
ProcessRole selectProcessRole(const QStringList &arguments);

// Before the application object exists: a host session on a Wayland desktop runs on Qt's
// offscreen platform unless QT_QPA_PLATFORM says otherwise. It reaches the screen and input
// through the compositor's remote-desktop session and opens no window, and Qt's Wayland platform
// would end the process the moment the compositor goes, before the viewer hears of it.
void chooseHostSessionPlatform(const QStringList &arguments);

// The rest of the first argument that begins with "--{name}=". Every argument takes part in the
// search, role flags included; the equals sign keeps "session" from matching "session-secret".
std::optional<QString> findOption(const QStringList &arguments, const QString &name);

// A TCP port given as decimal digits (an optional sign allowed), within 1..65535. Values outside
// that range are refused rather than truncated into some other port.
std::optional<quint16> parsePort(const QString &text);

// Title, placement (logical pixels) and visibility of a role's top-level window.
struct RoleWindowParameters {
    QString title;
    QPoint origin;
    QSize size;
    bool shown = true;
};
RoleWindowParameters windowParametersFor(const QStringList &arguments);

} // namespace ostrel
