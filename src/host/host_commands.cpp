#include "host/host_commands.h"

#include "base/base64url.h"

#include <QStringDecoder>

namespace ostrel {

namespace {
const QString kDisconnectCommand = QStringLiteral("DISCONNECT");
const QString kSendFilePrefix = QStringLiteral("SEND_FILE|");
} // namespace

HostCommand parseHostCommand(const QString &line) {
    if (line == kDisconnectCommand) return DisconnectCommand{};
    if (!line.startsWith(kSendFilePrefix)) return IgnoredCommand{};
    const QString encoded = line.mid(kSendFilePrefix.size());
    // Latin-1 would fold characters above 255 into '?', which is not in the alphabet anyway;
    // refuse them outright rather than rely on that.
    for (const QChar c : encoded)
        if (c.unicode() > 0x7f) return IgnoredCommand{};
    const std::optional<QByteArray> bytes = decodeBase64Url(encoded.toLatin1());
    if (!bytes) return IgnoredCommand{};
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString path = decoder(*bytes);
    if (decoder.hasError() || path.isEmpty()) return IgnoredCommand{};
    return SendFileCommand{std::move(path)};
}

} // namespace ostrel
