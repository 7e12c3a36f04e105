/*
 * Matches whole reply lines, case-sensitively, against a keyword and a field count, and reports a
 * mismatch through the return value instead of throwing.
 */
#include "network/rendezvous_replies.h"

#include <QStringList>

namespace ostrel {

std::optional<bool> parseLookupReply(const QString &reply, const QString &deviceId) {
    const QStringList fields = reply.split(QLatin1Char('|'));
    // The split keeps empty parts, so "PEER|42|" still has three fields and counts as found for
    // device 42, while "PEER|42" does not.
    if (fields.size() == 3 && fields[0] == QLatin1String("PEER") && fields[1] == deviceId) return true;
    if (reply == QStringLiteral("NOT_FOUND|%1").arg(deviceId)) return false;
    return std::nullopt;
}

std::optional<QString> parseSessionReply(const QString &reply, const QString &targetId, bool &targetMissing) {
    // Cleared before any return, so a value left from an earlier call cannot survive a successful
    // reply.
    targetMissing = false;
    const QStringList fields = reply.split(QLatin1Char('|'));
    if (fields.size() == 2 && fields[0] == QLatin1String("SESSION")) return fields[1];
    targetMissing = reply == QStringLiteral("NOT_FOUND|%1").arg(targetId);
    return std::nullopt;
}

std::optional<SessionApprovalResult> parseApprovalReply(const QString &reply) {
    if (reply == QLatin1String("WAITING")) return SessionApprovalResult{SessionApproval::waiting, {}};
    if (reply == QLatin1String("REJECTED")) return SessionApprovalResult{SessionApproval::rejected, {}};
    if (reply == QLatin1String("EXPIRED")) return SessionApprovalResult{SessionApproval::expired, {}};
    const QStringList fields = reply.split(QLatin1Char('|'));
    // A token containing '|' would make a third field: "ACCEPTED|a|b" gives no result rather than
    // a cut token.
    if (fields.size() == 2 && fields[0] == QLatin1String("ACCEPTED"))
        return SessionApprovalResult{SessionApproval::accepted, fields[1]};
    return std::nullopt;
}

std::optional<IncomingSession> parseIncomingLine(const QString &line) {
    const QStringList fields = line.split(QLatin1Char('|'));
    // At least four fields must exist before indexes 1 to 3 are read below.
    if (fields.size() < 4 || fields[0] != QLatin1String("INCOMING")) return std::nullopt;
    return IncomingSession{fields[1], fields[2], fields[3]};
}

bool isRegistrationAccepted(const QString &reply, const QString &deviceId) {
    // Comparing the ID too means "OK|43" does not confirm device 42.
    return reply == QStringLiteral("OK|%1").arg(deviceId);
}

} // namespace ostrel
