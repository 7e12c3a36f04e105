// The rendezvous server's replies and presence lines as the clients read them, fed arbitrary
// text (the server, or whoever answers on its address, is not trusted). The first byte picks the
// reader; the rest, read one byte per character as ByteChannel::readLine does, is the line, and
// the ID asked for is the fixed "123456789".
#include "network/rendezvous_replies.h"

#include <cstdint>
#include <cstdlib>

using namespace ostrel;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

const QString kId = QStringLiteral("123456789");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const QString line = QString::fromLatin1(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);
    switch (data[0] % 5) {
    case 0:
        if (const auto available = parseLookupReply(line, kId)) {
            require(*available ? line.startsWith(QStringLiteral("PEER|") + kId + QLatin1Char('|'))
                               : line == QStringLiteral("NOT_FOUND|") + kId);
            require(!*available || line.count(QLatin1Char('|')) == 2);
        }
        break;
    case 1: {
        bool missing = false;
        const auto sessionId = parseSessionReply(line, kId, missing);
        require(!(sessionId && missing));
        if (sessionId) {
            require(!sessionId->contains(QLatin1Char('|')));
            require(line == QStringLiteral("SESSION|") + *sessionId);
        }
        require(!missing || line == QStringLiteral("NOT_FOUND|") + kId);
        break;
    }
    case 2:
        if (const auto approval = parseApprovalReply(line)) {
            require(approval->approval == SessionApproval::accepted || approval->relayToken.isEmpty());
            if (approval->approval == SessionApproval::accepted)
                require(line == QStringLiteral("ACCEPTED|") + approval->relayToken &&
                        !approval->relayToken.contains(QLatin1Char('|')));
        }
        break;
    case 3:
        if (const auto incoming = parseIncomingLine(line)) {
            const QString head = QStringLiteral("INCOMING|%1|%2|%3")
                                     .arg(incoming->sessionId, incoming->controllerId, incoming->sessionSecret);
            require(line == head || line.startsWith(head + QLatin1Char('|')));
        }
        break;
    default:
        require(isRegistrationAccepted(line, kId) == (line == QStringLiteral("OK|") + kId));
        break;
    }
    return 0;
}
