#pragma once
// URL-safe Base64 as exchanged between the product's processes: padding is optional on input.

#include <QByteArray>
#include <optional>

namespace ostrel {

// Decodes base64url text, restoring missing "=" padding first. Nullopt when the text holds a
// character outside the URL-safe alphabet or has an impossible length.
std::optional<QByteArray> decodeBase64Url(const QByteArray &text);

// Encodes with the URL-safe alphabet and with padding (readers accept both forms).
QByteArray encodeBase64Url(const QByteArray &bytes);

} // namespace ostrel
