#pragma once
// AES-256-GCM sealing and opening, PBKDF2-HMAC-SHA-256 and the random source, over OpenSSL.
// Pure functions and one RAII cipher object; no Qt event loop, no sockets.

#include "base/errors.h"

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace ostrel {

inline constexpr qsizetype kAesKeySize = 32;
inline constexpr qsizetype kGcmNonceSize = 12;
inline constexpr qsizetype kGcmTagSize = 16;
// Bytes that sealing adds around the clear text: nonce in front, tag behind.
inline constexpr qsizetype kGcmOverhead = kGcmNonceSize + kGcmTagSize;

using AesKey = std::array<unsigned char, kAesKeySize>;

// The crypto library refused an operation, or a sealed message failed authentication.
class CipherError : public OstrelError {
public:
    using OstrelError::OstrelError;
};

// Fills `out` from the crypto library's CSPRNG; throws CipherError if it cannot.
void randomBytes(std::span<unsigned char> out);

// PBKDF2 with HMAC-SHA-256 and a 256-bit output. Slow by design (tens of milliseconds at
// 100,000 iterations): never call it on the event thread; SessionKeyCache runs it on a worker.
AesKey pbkdf2Sha256(QByteArrayView password, QByteArrayView salt, int iterations);

// One key's AES-256-GCM encrypt and decrypt contexts, with the key schedule computed once.
// Not shared between threads; cheap to move.
class AesGcm {
public:
    explicit AesGcm(const AesKey &key);
    AesGcm(AesGcm &&) noexcept;
    AesGcm &operator=(AesGcm &&) noexcept;
    ~AesGcm();

    // Encrypts the concatenation of `clearPieces` (so a type byte and a payload need no joined
    // copy) under a fresh random nonce. Result: nonce ‖ ciphertext ‖ tag.
    QByteArray seal(QByteArrayView aad, std::initializer_list<QByteArrayView> clearPieces);

    // Encrypts the concatenation of `clearPieces` under `nonce` into `out`, which must hold
    // exactly nonce ‖ ciphertext ‖ tag (kGcmOverhead plus the clear size; an ArgumentError
    // otherwise). No allocation: for callers that seal into a buffer they reuse. The nonce must
    // never repeat under this key.
    void sealInto(QByteArrayView aad, std::span<const unsigned char, kGcmNonceSize> nonce,
                  std::initializer_list<QByteArrayView> clearPieces, std::span<char> out);

    // Verifies and decrypts nonce ‖ ciphertext ‖ tag. The clear text is written across
    // `outputs` in order; their sizes must add up to sealed.size() − kGcmOverhead (an
    // ArgumentError otherwise). Returns false when the tag does not verify; the outputs then hold
    // garbage that must not be used.
    bool open(QByteArrayView aad, QByteArrayView sealed, std::initializer_list<std::span<char>> outputs);

    // Opens nonce ‖ ciphertext ‖ tag where it lies: on success `message` becomes the clear text
    // (no second buffer, which for frame-sized messages would cost fresh pages); on failure it
    // holds garbage and false is returned. Shorter than kGcmOverhead: false.
    bool openInPlace(QByteArrayView aad, QByteArray &message);

    // Convenience over open(): the clear text, or std::nullopt on a bad tag.
    std::optional<QByteArray> open(QByteArrayView aad, QByteArrayView sealed);

private:
    struct ContextDeleter {
        void operator()(EVP_CIPHER_CTX *context) const noexcept;
    };
    using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;
    Context m_encrypt;
    Context m_decrypt;
};

} // namespace ostrel
