#include "updates/update_signature.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace ostrel {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr int kRawKeySize = 32;
constexpr int kSignatureSize = 64;

} // namespace

QByteArray signedManifestText(const QString &version, const QString &sha256Lower, const QString &downloadUrlAsWritten) {
    return version.toUtf8() + '\n' + sha256Lower.toUtf8() + '\n' + downloadUrlAsWritten.toUtf8();
}

QByteArray decodeEd25519PublicKey(const QString &base64Text) {
    const auto decoded = QByteArray::fromBase64Encoding(base64Text.trimmed().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || (*decoded).isEmpty()) return {};
    const QByteArray &bytes = *decoded;
    if (bytes.size() == kRawKeySize) return bytes;
    const auto *cursor = reinterpret_cast<const unsigned char *>(bytes.constData());
    Pkey key(d2i_PUBKEY(nullptr, &cursor, long(bytes.size())));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return {};
    QByteArray raw(kRawKeySize, Qt::Uninitialized);
    size_t length = size_t(raw.size());
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(raw.data()), &length) != 1 ||
        length != size_t(kRawKeySize))
        return {};
    return raw;
}

bool verifyEd25519(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature) {
    if (publicKey.size() != kRawKeySize || signature.size() != kSignatureSize) return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char *>(publicKey.constData()),
                                         size_t(publicKey.size())));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!key || !context) return false;
    // Ed25519 hashes internally: no digest is named, and the whole message goes in one call.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char *>(message.constData()),
                            size_t(message.size())) == 1;
}

} // namespace ostrel
