/*
 * Checks the encrypted framing of session packets: a four-byte big-endian length, then a body with
 * nonce, ciphertext and tag that is 29 bytes larger than the payload. The tests seal a packet with
 * sealFrame, read its length back through frameBodyLength and hand the body to openFrameBody,
 * which returns the packet only under the same key and session id. The last test pins how keys are
 * derived from a password.
 */
#include "network/secure_frame.h"

#include "network/channel_labels.h"
#include "network/session_key_cache.h"

#include <QtEndian>
#include <gtest/gtest.h>

using namespace ostrel;

namespace {

AesKey keyOf(char fill) {
    AesKey key;
    key.fill(static_cast<unsigned char>(fill));
    return key;
}

QByteArray headerFor(quint32 length) {
    QByteArray header(4, '\0');
    qToBigEndian<quint32>(length, header.data());
    return header;
}

// Turns the outcome into text, so a length accepted by mistake shows up as "<accepted>" in the
// failed comparison. Only SecureFrameError is caught here; another exception would reach the test
// framework.
QString lengthError(quint32 length) {
    try {
        frameBodyLength(headerFor(length));
    } catch (const SecureFrameError &error) {
        return error.message();
    }
    return QStringLiteral("<accepted>");
}

const QByteArray kSession = QByteArrayLiteral("4f1c0a9e-session");

} // namespace

TEST(SecureFrameTest, LengthFieldBounds) {
    EXPECT_EQ(lengthError(0), QStringLiteral("Invalid encrypted packet length: 0"));
    EXPECT_EQ(lengthError(28), QStringLiteral("Invalid encrypted packet length: 28"));
    EXPECT_EQ(lengthError(8'388'609), QStringLiteral("Invalid encrypted packet length: 8388609"));
    // Read as a signed number this field would be -1, so the expected text also pins that the
    // length is unsigned.
    EXPECT_EQ(lengthError(0xFFFFFFFF), QStringLiteral("Invalid encrypted packet length: 4294967295"));
    EXPECT_EQ(frameBodyLength(headerFor(29)), 29u);
    EXPECT_EQ(frameBodyLength(headerFor(8'388'608)), 8'388'608u);
    EXPECT_THROW(frameBodyLength(QByteArray(3, '\0')), ArgumentError);
}

TEST(SecureFrameTest, SealedFramesOpenOnlyUnderTheirKeyAndSession) {
    AesGcm cipher(keyOf('k'));
    for (qsizetype size : {0, 1, 15, 16, 17, 1000}) {
        QByteArray payload(size, '\0');
        // 31 is odd, so the pattern repeats only after 256 bytes and a shifted copy of the payload
        // would not compare equal.
        for (qsizetype i = 0; i < size; ++i) payload[i] = char(i * 31 + 7);
        const SealedFrame frame = sealFrame(cipher, kSession, 42, payload);
        EXPECT_EQ(frame.body.size(), 29 + size);
        // The length field counts the body alone, without its own four bytes.
        EXPECT_EQ(frameBodyLength(frame.header), quint32(frame.body.size()));
        const auto opened = openFrameBody(cipher, kSession, frame.body);
        ASSERT_TRUE(opened) << size;
        EXPECT_EQ(*opened, (RemotePacket{42, payload}));
    }

    const SealedFrame frame = sealFrame(cipher, kSession, 20, "pointer");
    AesGcm otherKey(keyOf('K'));
    EXPECT_FALSE(openFrameBody(otherKey, kSession, frame.body));
    EXPECT_FALSE(openFrameBody(cipher, "4f1c0a9e-sessioN", frame.body));
    EXPECT_FALSE(openFrameBody(cipher, {}, frame.body));
    // Any single altered bit in nonce, ciphertext or tag is caught.
    for (qsizetype i = 0; i < frame.body.size(); ++i) {
        QByteArray altered = frame.body;
        altered[i] = char(altered[i] ^ 0x10);
        EXPECT_FALSE(openFrameBody(cipher, kSession, altered)) << i;
    }
    // The same bytes cut at every boundary never open (too short to be a body, or a bad tag).
    for (qsizetype cut = 0; cut < frame.body.size(); ++cut) {
        const QByteArray part = frame.body.first(cut);
        // "pointer" has 7 bytes, so the body has 36: cuts of 0 to 28 bytes throw, while 29 to 35
        // are long enough to try and fail authentication.
        if (cut < 29)
            EXPECT_THROW(openFrameBody(cipher, kSession, part), ArgumentError) << cut;
        else
            EXPECT_FALSE(openFrameBody(cipher, kSession, part)) << cut;
    }
}

TEST(SecureFrameTest, EveryFrameHasAFreshNonce) {
    AesGcm cipher(keyOf('n'));
    const QByteArray first = sealFrame(cipher, kSession, 28, {}).body;
    const QByteArray second = sealFrame(cipher, kSession, 28, {}).body;
    // Key, session, type and payload are the same, so the difference must come from the nonce at
    // the front of the body. GCM loses its protection when a nonce repeats under one key.
    EXPECT_NE(first.first(kGcmNonceSize), second.first(kGcmNonceSize));
    EXPECT_NE(first, second);
}

TEST(SecureFrameTest, LargestPayloadMakesTheLargestFrame) {
    AesGcm cipher(keyOf('m'));
    const QByteArray payload(kMaximumPacketPayload, 'v');
    const SealedFrame frame = sealFrame(cipher, kSession, 10, payload);
    // The largest payload plus the 29 bytes of overhead lands exactly on the upper bound of the
    // length field.
    EXPECT_EQ(frameBodyLength(frame.header), 8'388'608u);
    EXPECT_EQ(openFrameBody(cipher, kSession, frame.body)->payload, payload);
    EXPECT_THROW(sealFrame(cipher, kSession, 10, QByteArray(kMaximumPacketPayload + 1, 'v')), ArgumentError);
}

TEST(SecureFrameTest, KeyDerivation) {
    // RFC 7914 section 11, first PBKDF2-HMAC-SHA-256 vector (its first 32 bytes).
    const AesKey vector = pbkdf2Sha256("passwd", "salt", 1);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(vector.data()), 32).toHex(),
              QByteArray("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"));

    // The ñ takes two bytes in UTF-8 and one in Latin-1, so the comparison below fails if the
    // password is encoded any other way.
    const QString password = QStringLiteral("contraseña");
    const AesKey channelKey = deriveSessionKey(password, kChannelSaltLabel, QStringLiteral("s1"));
    EXPECT_EQ(channelKey, pbkdf2Sha256(password.toUtf8(), QByteArray("OSTRELDESK:s1"), 100'000));
    EXPECT_NE(channelKey, deriveSessionKey(password, kMediaSaltLabel, QStringLiteral("s1")));
    EXPECT_NE(channelKey, deriveSessionKey(password, kChannelSaltLabel, QStringLiteral("s2")));
}
