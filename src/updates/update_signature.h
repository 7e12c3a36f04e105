#pragma once
// Optional Ed25519 signatures over update manifests. A release signs the text
// "{version}\n{sha256 in lower case}\n{download_url as written}" (UTF-8) with its private key;
// installations whose update-config.json names the public key refuse manifests without a valid
// signature.

#include <QByteArray>
#include <QString>

namespace ostrel {

// The bytes a manifest's signature covers.
QByteArray signedManifestText(const QString &version, const QString &sha256Lower, const QString &downloadUrlAsWritten);

// Decodes a configured public key given as base64 of either the raw 32-byte key or its DER
// SubjectPublicKeyInfo (what `openssl pkey -pubout -outform DER` writes). Returns the raw 32
// bytes, or an empty array when the text is not such a key.
QByteArray decodeEd25519PublicKey(const QString &base64Text);

// True when `signature` (64 bytes) is a valid Ed25519 signature of `message` under the raw
// 32-byte `publicKey`.
bool verifyEd25519(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature);

} // namespace ostrel
