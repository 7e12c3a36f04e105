/*
 * Seals and opens messages with AES-256-GCM through OpenSSL's EVP interface, and supplies the
 * random bytes and password-derived keys that go with it. A cipher object keeps one context for
 * encrypting and one for decrypting; both get the key at construction, and each message resets the
 * one it uses with a new nonce. The allocating and in-place variants are thin wrappers that size
 * buffers and then call the span-based ones. Library refusals surface as CipherError and wrong
 * buffer sizes as ArgumentError, while a tag that does not verify is an ordinary return value.
 */
#include "network/aes_gcm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

namespace ostrel {

namespace {

[[noreturn]] void fail(const char *what) { throw CipherError(QString::fromLatin1(what)); }

// OpenSSL takes lengths as int, so a larger qsizetype must be refused here; a plain cast would
// silently truncate it.
int checkedLength(qsizetype size) {
    if (size < 0 || size > INT_MAX) throw ArgumentError(QStringLiteral("Cipher input too large"));
    return static_cast<int>(size);
}

const unsigned char *bytes(QByteArrayView view) {
    return reinterpret_cast<const unsigned char *>(view.data());
}

} // namespace

void randomBytes(std::span<unsigned char> out) {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), checkedLength(static_cast<qsizetype>(out.size()))) != 1)
        fail("Random source failed");
}

// The output length passed to OpenSSL is the size of AesKey, so the derived bytes fill the key
// exactly. checkedLength also rules out a negative password length, which OpenSSL would take as a
// request to call strlen.
AesKey pbkdf2Sha256(QByteArrayView password, QByteArrayView salt, int iterations) {
    AesKey key{};
    if (PKCS5_PBKDF2_HMAC(password.data(), checkedLength(password.size()), bytes(salt),
                          checkedLength(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(key.size()), key.data()) != 1)
        fail("Key derivation failed");
    return key;
}

void AesGcm::ContextDeleter::operator()(EVP_CIPHER_CTX *context) const noexcept {
    EVP_CIPHER_CTX_free(context);
}

// A throw from the body still frees both contexts, since the members are already constructed by
// then.
AesGcm::AesGcm(const AesKey &key) : m_encrypt(EVP_CIPHER_CTX_new()), m_decrypt(EVP_CIPHER_CTX_new()) {
    if (!m_encrypt || !m_decrypt) fail("Cipher context allocation failed");
    // The key schedule is computed here once; each message then only sets its nonce. The default
    // GCM nonce length is the 12 bytes we use.
    if (EVP_EncryptInit_ex(m_encrypt.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(m_decrypt.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1)
        fail("Cipher initialisation failed");
}

// A moved-from object holds null contexts, so it may only be destroyed or assigned to.
AesGcm::AesGcm(AesGcm &&) noexcept = default;
AesGcm &AesGcm::operator=(AesGcm &&) noexcept = default;
AesGcm::~AesGcm() = default;

QByteArray AesGcm::seal(QByteArrayView aad, std::initializer_list<QByteArrayView> clearPieces) {
    qsizetype clearSize = 0;
    for (QByteArrayView piece : clearPieces) clearSize += piece.size();
    // Pieces of 1 and 100 bytes give 12 + 101 + 16 = 129 bytes. They start uninitialised because
    // sealInto writes each of them.
    QByteArray sealed(kGcmNonceSize + clearSize + kGcmTagSize, Qt::Uninitialized);
    std::array<unsigned char, kGcmNonceSize> nonce;
    randomBytes(nonce);
    sealInto(aad, nonce, clearPieces, std::span<char>(sealed.data(), size_t(sealed.size())));
    return sealed;
}

void AesGcm::sealInto(QByteArrayView aad, std::span<const unsigned char, kGcmNonceSize> nonce,
                      std::initializer_list<QByteArrayView> clearPieces, std::span<char> out) {
    qsizetype clearSize = 0;
    for (QByteArrayView piece : clearPieces) clearSize += piece.size();
    // The pointer arithmetic below has no bounds checks of its own and relies on this exact match.
    if (qsizetype(out.size()) != kGcmOverhead + clearSize)
        throw ArgumentError(QStringLiteral("Cipher output does not match the sealed size"));
    auto *start = reinterpret_cast<unsigned char *>(out.data());
    std::memcpy(start, nonce.data(), nonce.size());

    EVP_CIPHER_CTX *context = m_encrypt.get();
    int written = 0;
    // Null cipher and key arguments keep the key schedule from the constructor; only the nonce
    // changes, read from its copy in the output.
    if (EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, start) != 1) fail("Cipher nonce setup failed");
    // A null output pointer marks the input as additional data, which GCM must receive before any
    // text.
    if (!aad.isEmpty() &&
        EVP_EncryptUpdate(context, nullptr, &written, bytes(aad), checkedLength(aad.size())) != 1)
        fail("Encryption failed");
    unsigned char *cursor = start + kGcmNonceSize;
    for (QByteArrayView piece : clearPieces) {
        if (piece.isEmpty()) continue;
        if (EVP_EncryptUpdate(context, cursor, &written, bytes(piece), checkedLength(piece.size())) != 1)
            fail("Encryption failed");
        // GCM writes as many bytes as it reads: with pieces of 1 and 100 bytes the cursor goes
        // from 12 to 13 to 113, where the tag belongs.
        cursor += written;
    }
    // Adds no bytes in GCM but completes the tag, so it must precede the request for it.
    if (EVP_EncryptFinal_ex(context, cursor, &written) != 1) fail("Encryption failed");
    cursor += written;
    if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), cursor) != 1)
        fail("Encryption failed");
}

bool AesGcm::open(QByteArrayView aad, QByteArrayView sealed, std::initializer_list<std::span<char>> outputs) {
    const qsizetype clearSize = sealed.size() - kGcmOverhead;
    qsizetype outputSize = 0;
    for (const auto &output : outputs) outputSize += static_cast<qsizetype>(output.size());
    if (clearSize < 0 || outputSize != clearSize)
        throw ArgumentError(QStringLiteral("Cipher output does not match the sealed size"));

    const unsigned char *in = bytes(sealed);
    EVP_CIPHER_CTX *context = m_decrypt.get();
    int written = 0;
    if (EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, in) != 1) fail("Cipher nonce setup failed");
    if (!aad.isEmpty() &&
        EVP_DecryptUpdate(context, nullptr, &written, bytes(aad), checkedLength(aad.size())) != 1)
        fail("Decryption failed");
    const unsigned char *cipherText = in + kGcmNonceSize;
    for (const auto &output : outputs) {
        if (output.empty()) continue;
        const int length = checkedLength(static_cast<qsizetype>(output.size()));
        // Clear text reaches the outputs before the tag has been checked, hence the garbage left
        // behind on failure.
        if (EVP_DecryptUpdate(context, reinterpret_cast<unsigned char *>(output.data()), &written,
                              cipherText, length) != 1)
            fail("Decryption failed");
        cipherText += length;
    }
    // OpenSSL's GCM API takes a non-const tag pointer but only reads it.
    auto *tag = const_cast<unsigned char *>(in + kGcmNonceSize + clearSize);
    // The expected tag has to be set before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) != 1)
        fail("Decryption failed");
    unsigned char finalBlock[16];
    return EVP_DecryptFinal_ex(context, finalBlock, &written) == 1;
}

bool AesGcm::openInPlace(QByteArrayView aad, QByteArray &message) {
    // Checked here so that a short message yields false instead of the ArgumentError open() would
    // throw.
    if (message.size() < kGcmOverhead) return false;
    const qsizetype clearSize = message.size() - kGcmOverhead;
    char *base = message.data(); // detaches first if shared, so nobody else sees the clear text
    // GCM is a stream mode: OpenSSL decrypts correctly with output and input at the same place.
    const bool authentic = open(aad, QByteArrayView(base, message.size()),
                                {std::span<char>(base + kGcmNonceSize, size_t(clearSize))});
    if (!authentic) return false;
    message.chop(kGcmTagSize);
    message.remove(0, kGcmNonceSize); // Qt moves its start pointer; nothing is copied
    return true;
}

std::optional<QByteArray> AesGcm::open(QByteArrayView aad, QByteArrayView sealed) {
    // A message of exactly 28 bytes passes and, if authentic, gives an empty array, which is
    // distinct from std::nullopt.
    if (sealed.size() < kGcmOverhead) return std::nullopt;
    QByteArray clear(sealed.size() - kGcmOverhead, Qt::Uninitialized);
    if (!open(aad, sealed, {std::span<char>(clear.data(), static_cast<size_t>(clear.size()))}))
        return std::nullopt;
    return clear;
}

} // namespace ostrel
