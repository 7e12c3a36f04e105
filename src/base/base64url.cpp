#include "base/base64url.h"

namespace ostrel {

std::optional<QByteArray> decodeBase64Url(const QByteArray &text) {
    QByteArray normalised = text;
    switch (normalised.size() % 4) {
    case 0: break;
    case 2: normalised.append("=="); break;
    case 3: normalised.append('='); break;
    default: return std::nullopt; // a single leftover character can never encode a byte
    }
    auto result = QByteArray::fromBase64Encoding(
        normalised, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return std::nullopt;
    return *result;
}

QByteArray encodeBase64Url(const QByteArray &bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding);
}

} // namespace ostrel
