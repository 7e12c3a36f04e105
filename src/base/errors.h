#pragma once
// The failure types of the product. Every failure carries the product's own text: Spanish when a
// user will read it, short English when it only reaches a log or an exit code.

#include <QString>
#include <stdexcept>

namespace ostrel {

// Base of every failure the product raises itself. `message()` is the text shown or logged as-is.
class OstrelError : public std::runtime_error {
public:
    explicit OstrelError(const QString &message);
    const QString &message() const noexcept { return m_message; }

private:
    QString m_message;
};

// A step did not finish within its time limit. Kept apart from other failures because callers
// often treat "too slow" differently from "refused" (retry versus give up).
class TimeoutError : public OstrelError {
public:
    explicit TimeoutError(const QString &what = QStringLiteral("Operation timed out"));
};

// A socket failed or ended ("Connection closed", or the socket's own error text).
class ConnectionError : public OstrelError {
public:
    using OstrelError::OstrelError;
};

// A caller broke a precondition (negative length, malformed argument).
class ArgumentError : public OstrelError {
public:
    using OstrelError::OstrelError;
};

// Text of any exception for logs and failure screens, without losing the product's own message.
QString describeException(const std::exception &error);

} // namespace ostrel
