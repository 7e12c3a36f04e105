#include "base/errors.h"

namespace ostrel {

OstrelError::OstrelError(const QString &message)
    : std::runtime_error(message.toStdString()), m_message(message) {}

TimeoutError::TimeoutError(const QString &what) : OstrelError(what) {}

QString describeException(const std::exception &error) {
    if (const auto *own = dynamic_cast<const OstrelError *>(&error)) return own->message();
    return QString::fromUtf8(error.what());
}

} // namespace ostrel
