// The main window's command lines on a host-session process's standard input, fed arbitrary
// text (decoded as UTF-8 with replacement, as the line reader does). A "SEND_FILE|" path that
// decodes must encode back to a line that gives the same path.
#include "base/base64url.h"
#include "host/host_commands.h"

#include <cstdint>
#include <cstdlib>

using namespace ostrel;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QString line = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const HostCommand command = parseHostCommand(line);
    if (std::holds_alternative<DisconnectCommand>(command)) require(line == QStringLiteral("DISCONNECT"));
    if (const auto *send = std::get_if<SendFileCommand>(&command)) {
        require(line.startsWith(QStringLiteral("SEND_FILE|")) && !send->path.isEmpty());
        const QString again = QStringLiteral("SEND_FILE|") + QString::fromLatin1(encodeBase64Url(send->path.toUtf8()));
        const HostCommand reread = parseHostCommand(again);
        const auto *same = std::get_if<SendFileCommand>(&reread);
        require(same && same->path == send->path);
    }
    return 0;
}
