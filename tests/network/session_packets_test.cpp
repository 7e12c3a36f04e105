/*
 * Pins the byte layout and the tolerance rules of the session's packets, which both ends must
 * agree on. Encoders are compared with literal bytes, and decoders are fed exact, truncated,
 * oversized and out-of-range payloads. Malformed input mostly gives an empty optional, while some
 * values are clamped or replaced instead, as with display numbers and bad UTF-8. The pointer and
 * wheel tests cover the step before encoding, where view coordinates and scroll deltas become the
 * integers that travel.
 */
#include "network/session_packets.h"

#include "base/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace ostrel;

namespace {

// Takes ints so that values such as 0xFF can be listed without a narrowing error; each is then cut
// to its low eight bits.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(char(v));
    return out;
}

} // namespace

TEST(SessionPacketsTest, EveryTypeHasTheCataloguedPriorityAndLane) {
    struct Case {
        int type;
        PacketPriority priority;
        PacketLane lane;
    };
    using P = PacketPriority;
    using L = PacketLane;
    // Only the hello and its reply, types 1 and 2, belong to everyLane; the other rows sit on
    // either media or control. A type whose priority or lane changes needs its row changed here
    // too.
    const Case cases[] = {
        {0, P::standard, L::media},          {1, P::interactive, L::everyLane}, {2, P::interactive, L::everyLane},
        {3, P::standard, L::media},          {9, P::standard, L::media},        {10, P::background, L::media},
        {11, P::interactive, L::media},      {12, P::standard, L::media},       {13, P::standard, L::media},
        {16, P::interactive, L::media},      {17, P::interactive, L::control},
        {19, P::standard, L::media},         {20, P::interactive, L::control},  {21, P::interactive, L::control},
        {22, P::interactive, L::control},    {23, P::interactive, L::control},  {24, P::interactive, L::control},
        {25, P::interactive, L::control},    {26, P::standard, L::media},       {27, P::interactive, L::control},
        {28, P::interactive, L::control},    {29, P::interactive, L::control},  {30, P::interactive, L::control},
        {31, P::standard, L::control},       {32, P::standard, L::control},     {33, P::standard, L::media},
        {39, P::standard, L::media},         {40, P::standard, L::media},       {41, P::interactive, L::media},
        {42, P::background, L::media},       {43, P::interactive, L::media},    {44, P::interactive, L::media},
        {45, P::interactive, L::media},      {46, P::standard, L::media},       {47, P::interactive, L::media},
        {48, P::standard, L::media},         {49, P::interactive, L::media},    {50, P::standard, L::media},
        {255, P::standard, L::media},
    };
    for (const Case &c : cases) {
        // The number is printed on failure because the loop would otherwise not show which row was
        // wrong.
        EXPECT_EQ(packetPriority(quint8(c.type)), c.priority) << "type " << c.type;
        EXPECT_EQ(packetLane(quint8(c.type)), c.lane) << "type " << c.type;
    }
}

TEST(SessionPacketsTest, HelloExchange) {
    const RemotePacket hello = helloPacket();
    EXPECT_EQ(hello.type, 1);
    EXPECT_EQ(hello.payload, QByteArray("OSTRELDESK/1"));
    EXPECT_TRUE(isHello(hello));

    // Near misses, each wrong in one respect: version, trailing space, letter case, empty text, or
    // the right text under the wrong type. The comparison must be exact, with no trimming or case
    // folding.
    const RemotePacket refused[] = {
        {PacketType::hello, "OSTRELDESK/2"},
        {PacketType::hello, "OSTRELDESK/1 "},
        {PacketType::hello, "ostreldesk/1"},
        {PacketType::hello, {}},
        {PacketType::helloReply, "OSTRELDESK/1"},
        // A BOM in front decodes to an invisible character, not to the same text.
        {PacketType::hello, "\xEF\xBB\xBFOSTRELDESK/1"},
    };
    for (const RemotePacket &packet : refused) EXPECT_FALSE(isHello(packet)) << packet.payload.toStdString();
    // Every cut of the hello is refused too.
    for (qsizetype cut = 0; cut < hello.payload.size(); ++cut)
        EXPECT_FALSE(isHello({PacketType::hello, hello.payload.first(cut)}));

    const RemotePacket reply = helloReplyPacket();
    EXPECT_EQ(reply, (RemotePacket{2, "OK"}));
    EXPECT_TRUE(isHelloReply(reply));
    EXPECT_TRUE(isHelloReply({PacketType::helloReply, "anything"})); // the viewer ignores the bytes
    // For the reply the type alone decides, so the right text under another type is still refused.
    EXPECT_FALSE(isHelloReply({PacketType::displayCount, "OK"}));
}

TEST(SessionPacketsTest, VideoFrameHeaderRoundTripsAndShortPayloadsAreIgnored) {
    // The three values take 8, 4 and 4 bytes, 16 together. A negative first value and an all-ones
    // last one show that sign and full width survive: 1920 becomes 00 00 07 80, and the last field
    // stays FF FF FF FF.
    const VideoFrameHeader header{-1'700'000'000'000'123LL, 1920, 0xFFFFFFFFu};
    const QByteArray accessUnit = bytes({0, 0, 0, 1, 0x65, 0x88});
    const QByteArray payload = encodeVideoFrame(header, accessUnit);
    ASSERT_EQ(payload.size(), 16 + accessUnit.size());
    EXPECT_EQ(payload.first(16),
              bytes({0xFF, 0xF9, 0xF5, 0xDB, 0xE7, 0xE1, 0xBF, 0x85, 0, 0, 0x07, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}));

    // The same bytes cut at every boundary: up to the header alone nothing decodes, after it the
    // access unit is whatever follows.
    for (qsizetype cut = 0; cut <= payload.size(); ++cut) {
        const auto decoded = decodeVideoFrame(QByteArrayView(payload).first(cut));
        const auto headerOnly = decodeVideoFrameHeader(QByteArrayView(payload).first(cut));
        // A cut at 16 holds the complete header and is still refused, because a frame needs at
        // least one byte of access unit. The header-only decoder follows the same rule, so the two
        // never disagree about a payload.
        if (cut <= 16) {
            EXPECT_FALSE(decoded) << cut;
            EXPECT_FALSE(headerOnly) << cut;
            continue;
        }
        // Must stop the test here on failure, since the next lines dereference the optional.
        ASSERT_TRUE(decoded) << cut;
        EXPECT_EQ(decoded->header, header);
        EXPECT_EQ(headerOnly, header);
        // At cut 17 this is a single byte; at the full 22 it is the whole six-byte unit.
        EXPECT_EQ(decoded->accessUnit, accessUnit.first(cut - 16));
    }
}

TEST(SessionPacketsTest, FixedSizePayloadsDecodeOnlyAtTheirExactLength) {
    // Each valid encoding, cut at every boundary and grown by one byte: only the exact length
    // decodes (the mouse button accepts one byte and more).
    struct Case {
        const char *name;
        QByteArray encoded;
        // Hides the different result types of the decoders behind one yes or no, so a single loop
        // can drive them all.
        std::function<bool(QByteArrayView)> decodes;
        qsizetype minimum;
        bool longerAccepted;
    };
    const Case cases[] = {
        {"pointer", encodePointerPosition({0x1234, 0xFFFF}), [](QByteArrayView b) { return decodePointerPosition(b).has_value(); }, 4, false},
        {"wheel", encodeWheel({-3, 20}), [](QByteArrayView b) { return decodeWheel(b).has_value(); }, 4, false},
        {"key", encodeKey({0x41, KeyAction::down}), [](QByteArrayView b) { return decodeKey(b).has_value(); }, 3, false},
        {"display count", displayCountPacket(2).payload, [](QByteArrayView b) { return decodeDisplayCount(b).has_value(); }, 1, false},
        {"select display", encodeSelectDisplay(1), [](QByteArrayView b) { return decodeSelectDisplay(b, 4).has_value(); }, 1, false},
        {"mouse button", encodeMouseButton({kSecondaryButton, true}), [](QByteArrayView b) { return decodeMouseButton(b).has_value(); }, 1, true},
    };
    for (const Case &c : cases) {
        // One extra byte at the end gives the loop a payload longer than the encoding, which the
        // cuts alone could not produce.
        const QByteArray grown = c.encoded + 'x';
        for (qsizetype cut = 0; cut <= grown.size(); ++cut) {
            // For the pointer, cuts 0 to 3 and 5 must fail and only 4 may pass. The mouse button
            // is encoded in two bytes but needs one, so cuts 1, 2 and 3 pass and only the empty
            // payload fails.
            const bool expected = c.longerAccepted ? cut >= c.minimum : cut == c.minimum;
            EXPECT_EQ(c.decodes(QByteArrayView(grown).first(cut)), expected) << c.name << " cut " << cut;
        }
    }
}

TEST(SessionPacketsTest, InputPayloadsRoundTripBigEndian) {
    EXPECT_EQ(encodePointerPosition({0x1234, 0xFFFF}), bytes({0x12, 0x34, 0xFF, 0xFF}));
    EXPECT_EQ(decodePointerPosition(bytes({0x12, 0x34, 0, 1})), (PointerPosition{0x1234, 1}));

    // Two's complement in 16 bits: -3 is FF FD and 20 is 00 14.
    EXPECT_EQ(encodeWheel({-3, 20}), bytes({0xFF, 0xFD, 0x00, 0x14}));
    // The decoder passes on the full 16-bit range; the limit of 20 steps belongs to wheelStepsFor
    // on the sending side.
    EXPECT_EQ(decodeWheel(bytes({0x80, 0x00, 0x7F, 0xFF})), (WheelSteps{-32768, 32767}));

    // Two bytes of key code, then the action: 0 is up, 1 is down and 2 is repeat.
    EXPECT_EQ(encodeKey({0x00A0, KeyAction::repeat}), bytes({0x00, 0xA0, 2}));
    EXPECT_EQ(decodeKey(bytes({0x01, 0x02, 0})), (KeyEvent{0x0102, KeyAction::up}));
    EXPECT_EQ(decodeKey(bytes({0x01, 0x02, 1})), (KeyEvent{0x0102, KeyAction::down}));
    EXPECT_EQ(decodeKey(bytes({0x01, 0x02, 2})), (KeyEvent{0x0102, KeyAction::repeat}));
    EXPECT_FALSE(decodeKey(bytes({0x01, 0x02, 3}))); // unknown actions are ignored
    EXPECT_FALSE(decodeKey(bytes({0x01, 0x02, 255})));

    EXPECT_EQ(encodeMouseButton({kMiddleButton, true}), bytes({2, 1}));
    EXPECT_EQ(encodeMouseButton({kPrimaryButton, false}), bytes({0, 0}));
    // Without a pressed state the second byte is left out altogether, and a one-byte payload
    // decodes back to an empty state, not to "released".
    EXPECT_EQ(encodeMouseButton({kSecondaryButton, std::nullopt}), bytes({1}));
    EXPECT_EQ(decodeMouseButton(bytes({1, 1})), (MouseButtonEvent{1, true}));
    EXPECT_EQ(decodeMouseButton(bytes({1, 7})), (MouseButtonEvent{1, false})); // only 1 is pressed
    EXPECT_EQ(decodeMouseButton(bytes({0})), (MouseButtonEvent{0, std::nullopt}));

    // Mixes characters of one to four UTF-8 bytes; the last one is also a surrogate pair inside
    // QString.
    const QString text = QStringLiteral("Añadir ✓ 𝄞");
    EXPECT_EQ(decodeTextInput(encodeTextInput(text)), text);
    // 0xFF never occurs in UTF-8. The bad byte becomes a replacement character and the text around
    // it is kept, so the packet is not dropped.
    EXPECT_EQ(decodeTextInput(bytes({'a', 0xFF, 'b'})), QStringLiteral("a\uFFFDb"));
}

TEST(SessionPacketsTest, HostAnnouncementsAndDisplayClamping) {
    EXPECT_EQ(displayCountPacket(1), (RemotePacket{12, bytes({1})}));
    EXPECT_EQ(displayCountPacket(255).payload, bytes({255}));
    // The count travels in one byte, so 256 would wrap to 0; the sender throws on both instead of
    // announcing a wrong number.
    EXPECT_THROW(displayCountPacket(0), ArgumentError);
    EXPECT_THROW(displayCountPacket(256), ArgumentError);
    // The viewer assumes 1 to 16 displays.
    EXPECT_EQ(decodeDisplayCount(bytes({0})), 1);
    EXPECT_EQ(decodeDisplayCount(bytes({3})), 3);
    EXPECT_EQ(decodeDisplayCount(bytes({16})), 16);
    EXPECT_EQ(decodeDisplayCount(bytes({40})), 16);

    EXPECT_EQ(capabilitiesPacket({true}), (RemotePacket{13, bytes({1})}));
    // A host that receives no files sends an empty list, not a zero byte.
    EXPECT_EQ(capabilitiesPacket({false}).payload, QByteArray());
    // The payload is a list of capability numbers in which 1 stands for receiving files. It is
    // found at any position, and numbers the reader does not know, such as 7 and 9, are passed
    // over.
    EXPECT_TRUE(decodeCapabilities(bytes({7, 1, 9})).receivesFiles);
    EXPECT_FALSE(decodeCapabilities(bytes({7, 9})).receivesFiles);
    EXPECT_FALSE(decodeCapabilities({}).receivesFiles);

    // A display index beyond the host's displays goes to the last one.
    EXPECT_EQ(decodeSelectDisplay(bytes({0}), 2), 0);
    EXPECT_EQ(decodeSelectDisplay(bytes({1}), 2), 1);
    // With two displays the last index is 1, so 200 becomes 1; with a single display any index
    // ends up at 0.
    EXPECT_EQ(decodeSelectDisplay(bytes({200}), 2), 1);
    EXPECT_EQ(decodeSelectDisplay(bytes({3}), 1), 0);
}

TEST(SessionPacketsTest, PointerScalesInsideTheHalfOpenPicture) {
    // Covers x from 100 up to but not including 900, and y from 50 up to but not including 650.
    const QRectF picture(100, 50, 800, 600);
    struct Case {
        QPointF pointer;
        std::optional<PointerPosition> expected;
    };
    // The offset is divided by the picture's size and scaled to 65535. For x = 899.999 that is
    // 799.999 / 800 × 65535 = 65534.9, which rounds to 65535, so the maximum can be reached
    // although the right edge itself is outside.
    const Case cases[] = {
        {{100, 50}, PointerPosition{0, 0}},               // left and top edges are inside
        {{899.999, 649.999}, PointerPosition{65535, 65535}}, // just inside rounds to the maximum
        {{500, 350}, PointerPosition{32768, 32768}},      // 0.5 × 65535 = 32767.5 rounds up
        {{900, 300}, std::nullopt},                       // right edge is outside
        {{300, 650}, std::nullopt},                       // bottom edge is outside
        {{99.9, 300}, std::nullopt},
        {{300, 49.9}, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pointerPositionIn(c.pointer, picture), c.expected) << c.pointer.x() << "," << c.pointer.y();
    // A picture without width has no inside, so even a pointer on its corner gives no position.
    EXPECT_FALSE(pointerPositionIn({0, 0}, QRectF(0, 0, 0, 10)));

    // The way back divides by 65535, not 65536, so the largest value reaches exactly 1.0. The
    // price is that 32768 comes out slightly above one half.
    EXPECT_EQ(pointerFraction({0, 65535}), QPointF(0.0, 1.0));
    EXPECT_DOUBLE_EQ(pointerFraction({32768, 0}).x(), 32768.0 / 65535.0);
}

TEST(SessionPacketsTest, WheelDeltaBecomesSteps) {
    // The results follow delta / 60 with halves rounded away from zero: 149 gives 2.48 and so 2,
    // while 150 gives 2.5 and so 3. A movement too small to round up still counts as one step in
    // its direction (1 gives 1, -10 gives -1), only 0 gives none, and results stop at 20 either
    // way, so 1260 yields 20 and not 21.
    const std::pair<double, int> cases[] = {
        {0, 0},    {30, 1},    {90, 2},    {-10, -1}, {6000, 20}, {-6000, -20}, {1, 1},
        {-30, -1}, {59.9, 1},  {120, 2},   {149, 2},  {150, 3},   {-150, -3},   {1200, 20}, {1260, 20},
    };
    for (auto [delta, steps] : cases) EXPECT_EQ(wheelStepsFor(delta), steps) << delta;
}

TEST(SessionPacketsTest, ClipboardLimitIsInCodeUnitsWhenSendingAndBytesWhenReceiving) {
    const QString atLimit(kMaximumClipboardLength, QLatin1Char('a'));
    // Asserted before the next line dereferences the result.
    ASSERT_TRUE(encodeClipboardText(atLimit));
    EXPECT_EQ(encodeClipboardText(atLimit)->size(), kMaximumClipboardLength);
    EXPECT_FALSE(encodeClipboardText(atLimit + QLatin1Char('a')));
    // A character outside the basic plane counts as two code units.
    const QString pairs = QStringLiteral("\U0001D11E").repeated(kMaximumClipboardLength / 2);
    EXPECT_TRUE(encodeClipboardText(pairs));
    // Half the limit in surrogate pairs fills it exactly, so a single further letter is refused.
    EXPECT_FALSE(encodeClipboardText(pairs + QLatin1Char('a')));

    // Here the raw bytes are counted, before decoding; with plain ASCII, bytes and characters are
    // the same number.
    const QByteArray received(kMaximumClipboardLength, 'b');
    EXPECT_EQ(decodeClipboardText(received), QString::fromLatin1(received));
    EXPECT_FALSE(decodeClipboardText(received + 'b'));
    EXPECT_EQ(decodeClipboardText(bytes({0xC3, 0xB1})), QStringLiteral("ñ"));
}

TEST(SessionPacketsTest, AnEndOfSessionCarriesAReasonOnlyWhenThereIsOne) {
    EXPECT_TRUE(encodeSessionEnd(SessionEndReason::none).isEmpty()); // as every host has sent it
    EXPECT_EQ(encodeSessionEnd(SessionEndReason::desktopRefused), QByteArray("\x01", 1));
    // The explicit lengths matter for "\x00": without one, the C string constructor would stop at
    // the zero byte and that row would merely repeat the empty payload.
    const struct {
        QByteArray payload;
        SessionEndReason reason;
    } cases[] = {
        {QByteArray(), SessionEndReason::none},
        {QByteArray("\x01", 1), SessionEndReason::desktopRefused},
        {QByteArray("\x00", 1), SessionEndReason::none},
        {QByteArray("\x02", 1), SessionEndReason::none},   // a reason this viewer does not know
        {QByteArray("\x01\x01", 2), SessionEndReason::none}, // not one byte
    };
    // Decoding has no failure result: whatever is not exactly one known byte reads as none, so a
    // viewer can still end the session when a host sends a reason it has not learnt.
    for (const auto &c : cases)
        EXPECT_EQ(decodeSessionEnd(c.payload), c.reason) << c.payload.toHex().constData();
}
