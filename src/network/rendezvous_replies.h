#pragma once
// The rendezvous server's reply lines, read by pure functions: what the broker's one-shot
// requests and the presence channel accept, apart from the sockets that carry them.

#include <QString>

#include <optional>

namespace ostrel {

enum class SessionApproval { waiting, accepted, rejected, expired };

// Result of one WAIT poll; `relayToken` is set only with `accepted`.
struct SessionApprovalResult {
    SessionApproval approval = SessionApproval::waiting;
    QString relayToken;
    friend bool operator==(const SessionApprovalResult &, const SessionApprovalResult &) = default;
};

// One announced session request; immutable.
struct IncomingSession {
    QString sessionId;
    QString controllerId;
    QString sessionSecret;
    friend bool operator==(const IncomingSession &, const IncomingSession &) = default;
};

// LOOKUP: "PEER|{deviceId}|{x}" gives true, exactly "NOT_FOUND|{deviceId}" false, anything else
// std::nullopt (not a valid answer).
std::optional<bool> parseLookupReply(const QString &reply, const QString &deviceId);

// CONNECT: "SESSION|{sessionId}" gives the session ID; `targetMissing` is set for exactly
// "NOT_FOUND|{targetId}"; anything else gives std::nullopt with `targetMissing` false.
std::optional<QString> parseSessionReply(const QString &reply, const QString &targetId, bool &targetMissing);

// WAIT: "WAITING", "REJECTED", "EXPIRED" or "ACCEPTED|{token}"; std::nullopt for anything else.
std::optional<SessionApprovalResult> parseApprovalReply(const QString &reply);

// A line on the presence connection: "INCOMING|{sessionId}|{controllerId}|{secret}" (fields
// after the fourth ignored); std::nullopt for any other line.
std::optional<IncomingSession> parseIncomingLine(const QString &line);

// The presence registration's answer: exactly "OK|{deviceId}".
bool isRegistrationAccepted(const QString &reply, const QString &deviceId);

} // namespace ostrel
