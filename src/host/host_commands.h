#pragma once
// The main window's commands to a host-session process, one line each on its standard input.
// Pure code: the line in, the command out.

#include <QString>

#include <variant>

namespace ostrel {

// "DISCONNECT": end the session, telling the viewer.
struct DisconnectCommand {};
// "SEND_FILE|{base64url of the UTF-8 path}" with a path that decoded.
struct SendFileCommand {
    QString path;
};
// Any other line, and a "SEND_FILE|" line whose path does not decode: ignored.
struct IgnoredCommand {};

using HostCommand = std::variant<IgnoredCommand, DisconnectCommand, SendFileCommand>;

// Reads one line (without its line feed). The path must be base64url (trailing "=" optional) of
// strict, non-empty UTF-8.
HostCommand parseHostCommand(const QString &line);

} // namespace ostrel
