// Input forwarding: the key table, typed-text batching, pointer coalescing, wheel steps and the
// release paths, with a recording stand-in for the control channel.
#include "network/session_packets.h"
#include "viewer/remote_input_forwarder.h"
#include "viewer/remote_key_table.h"

#include "support/coro_test.h"

#include <QCoroTimer>
#include <QRectF>

#include <gtest/gtest.h>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

struct SentPacket {
    quint8 type;
    QByteArray payload;
    bool operator==(const SentPacket &) const = default;
};

std::ostream &operator<<(std::ostream &out, const SentPacket &p)
{
    return out << int(p.type) << ":" << p.payload.toHex().constData();
}

// Records every packet in call order. While `holding`, sends stay in flight (the pointer loop
// waits for them) until the test lets them complete.
class Recorder {
public:
    std::vector<SentPacket> sent;
    bool holding = false;
    RemoteInputForwarder::Sender sender()
    {
        return [this](quint8 type, QByteArray payload) { return record(this, type, std::move(payload)); };
    }
    static QCoro::Task<void> record(Recorder *self, quint8 type, QByteArray payload)
    {
        self->sent.push_back({type, payload});
        while (self->holding)
            co_await QCoro::sleepFor(1ms);
    }
};

SentPacket key(quint16 code, KeyAction action)
{
    return {PacketType::key, encodeKey({code, action})};
}
SentPacket text(const QString &t)
{
    return {PacketType::textInput, t.toUtf8()};
}

KeyInput down(int qtKey, QString typed = {}, bool modifier = false)
{
    return {KeyInput::Kind::down, {qtKey, false, 0}, std::move(typed), modifier};
}
KeyInput up(int qtKey, bool modifier = false)
{
    return {KeyInput::Kind::up, {qtKey, false, 0}, {}, modifier};
}

TEST(RemoteKeyTable, MapsQtKeysToVirtualKeys)
{
    struct Case {
        LogicalKey key;
        std::optional<quint16> code;
        bool alwaysNative;
    };
    const Case cases[] = {
        {{Qt::Key_A}, 65, false},          {{Qt::Key_Z}, 90, false},         {{Qt::Key_0}, 48, false},
        {{Qt::Key_1, true}, {}, false},    {{Qt::Key_Return}, 13, true},     {{Qt::Key_Enter, true}, 13, true},
        {{Qt::Key_Backtab}, 9, true},      {{Qt::Key_Space}, 32, false},     {{Qt::Key_Shift}, 16, true},
        {{Qt::Key_Control}, 17, true},     {{Qt::Key_Alt}, 18, true},        {{Qt::Key_CapsLock}, 20, true},
        {{Qt::Key_Super_L}, 91, true},     {{Qt::Key_Super_R}, 92, true},    {{Qt::Key_Meta, false, 0xffec}, 92, true},
        {{Qt::Key_F1}, 112, true},         {{Qt::Key_F12}, 123, true},       {{Qt::Key_F13}, {}, false},
        {{Qt::Key_Semicolon}, 186, false}, {{Qt::Key_Apostrophe}, 222, false}, {{Qt::Key_Minus, true}, {}, false},
        {{Qt::Key_BracketRight}, 221, false}, {{Qt::Key_Ntilde}, {}, false}, {{Qt::Key_Colon}, {}, false},
        {{Qt::Key_Delete}, 46, true},      {{Qt::Key_PageDown}, 34, true},   {{Qt::Key_Left}, 37, true},
        // With the physical key's unshifted keysym: Shift does not change the code ...
        {{Qt::Key_Exclam, false, 0x21, '1'}, 49, false},
        {{Qt::Key_Colon, false, 0x3a, ';'}, 186, false},
        {{Qt::Key_Question, false, 0x3f, '/'}, 191, false},
        {{Qt::Key_QuoteDbl, false, 0x22, '\''}, 222, false},
        {{Qt::Key_A, false, 0x41, 'a'}, 65, false},
        {{Qt::Key_Return, false, 0xff0d, 0xff0d}, 13, true},
        {{Qt::Key_Exclam, true, 0xffb1, 0xff9c}, {}, false}, // keypad, whatever the keysym
        // ... the layout does: Spanish "+" and "ñ" keys have none, whatever Qt says ...
        {{Qt::Key_Asterisk, false, 0x2a, '+'}, {}, false},
        {{Qt::Key_Ntilde, false, 0xf1, 0xf1}, {}, false},
        // ... and a key whose own character has no code falls back to Qt's key: Shift+"&" on a
        // French keyboard is the 1 key, Control+a Cyrillic letter the Latin one.
        {{Qt::Key_1, false, 0x31, '&'}, 49, false},
        {{Qt::Key_Ampersand, false, 0x26, '&'}, {}, false},
        {{Qt::Key_F, false, 0x6c1, 0x6c1}, 70, false},
        // AltGr picks a level of the viewer's layout: what it types travels as text, the key
        // itself not at all (as Alt it would turn "@" into a shortcut on the host).
        {{Qt::Key_AltGr, false, 0xfe03, 0xfe03}, {}, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(virtualKeyFor(c.key), c.code) << std::hex << c.key.qtKey;
        EXPECT_EQ(isAlwaysNativeKey(c.key), c.alwaysNative) << std::hex << c.key.qtKey;
    }
}

TEST(RemoteInputForwarder, TypedTextIsBatchedAndFlushedBeforeKeyEvents)
{
    Recorder recorder;
    auto input = RemoteInputForwarder::create(recorder.sender());
    input->handleKey(down(Qt::Key_H, "h"));
    input->handleKey(up(Qt::Key_H));
    input->handleKey(down(Qt::Key_Ntilde, QString::fromUtf8("ñ")));
    EXPECT_TRUE(recorder.sent.empty()); // waits for the 12 ms batch
    input->handleKey(down(Qt::Key_Return, "\r"));
    input->handleKey(up(Qt::Key_Return));
    EXPECT_EQ(recorder.sent, (std::vector<SentPacket>{text(QString::fromUtf8("hñ")), key(13, KeyAction::down),
                                                      key(13, KeyAction::up)}));

    recorder.sent.clear();
    input->handleKey(down(Qt::Key_Space, " "));
    ASSERT_TRUE(spinUntil([&] { return !recorder.sent.empty(); }, 1s));
    EXPECT_EQ(recorder.sent, (std::vector<SentPacket>{text(" ")}));
}

TEST(RemoteInputForwarder, KeysPressedWithAModifierTravelAsKeyEventsUntilReleased)
{
    Recorder recorder;
    auto input = RemoteInputForwarder::create(recorder.sender());
    // Control held, K down and up, Control up.
    input->handleKey(down(Qt::Key_Control, {}, true));
    input->handleKey(down(Qt::Key_K, "\x0b", true));
    input->handleKey(up(Qt::Key_K, true));
    input->handleKey(up(Qt::Key_Control));
    // Control released before K: K's up is still a key event.
    input->handleKey(down(Qt::Key_Control, {}, true));
    input->handleKey(down(Qt::Key_K, "\x0b", true));
    input->handleKey(up(Qt::Key_Control));
    input->handleKey(up(Qt::Key_K));
    // Space with Control is the key 32.
    input->handleKey(down(Qt::Key_Space, " ", true));
    input->handleKey({KeyInput::Kind::repeat, {Qt::Key_Space}, " ", true});
    EXPECT_EQ(recorder.sent,
              (std::vector<SentPacket>{key(17, KeyAction::down), key(75, KeyAction::down), key(75, KeyAction::up),
                                       key(17, KeyAction::up), key(17, KeyAction::down), key(75, KeyAction::down),
                                       key(17, KeyAction::up), key(75, KeyAction::up), key(32, KeyAction::down),
                                       key(32, KeyAction::repeat)}));
    EXPECT_EQ(input->heldKeys(), (std::set<quint16>{32}));
}

KeyInput physical(KeyInput::Kind kind, quint32 keycode, LogicalKey key, bool modifier, QString typed = {})
{
    return {kind, key, std::move(typed), modifier, keycode};
}

TEST(RemoteInputForwarder, HeldKeysAreTrackedByThePhysicalKey)
{
    using Kind = KeyInput::Kind;
    Recorder recorder;
    auto input = RemoteInputForwarder::create(recorder.sender());
    // Control+Shift+1 under a US or Spanish layout: Qt says "!", the key is the 1 key.
    input->handleKey(physical(Kind::down, 37, {Qt::Key_Control}, true));
    input->handleKey(physical(Kind::down, 50, {Qt::Key_Shift}, true));
    input->handleKey(physical(Kind::down, 10, {Qt::Key_Exclam, false, 0x21, '1'}, true, "!"));
    input->handleKey(physical(Kind::repeat, 10, {Qt::Key_Exclam, false, 0x21, '1'}, true, "!"));
    input->handleKey(physical(Kind::up, 10, {Qt::Key_Exclam, false, 0x21, '1'}, true));
    EXPECT_EQ(recorder.sent, (std::vector<SentPacket>{key(17, KeyAction::down), key(16, KeyAction::down),
                                                      key(49, KeyAction::down), key(49, KeyAction::repeat),
                                                      key(49, KeyAction::up)}));

    // French layout: Control+Shift+"&" goes down as 49 (Qt's "1"); Shift and Control come up
    // first and the key's own up event (Qt's "&", no code, no modifier) still releases 49.
    recorder.sent.clear();
    input->handleKey(physical(Kind::down, 10, {Qt::Key_1, false, 0x31, '&'}, true));
    input->handleKey(physical(Kind::up, 50, {Qt::Key_Shift}, true));
    input->handleKey(physical(Kind::up, 37, {Qt::Key_Control}, false));
    input->handleKey(physical(Kind::up, 10, {Qt::Key_Ampersand, false, 0x26, '&'}, false));
    EXPECT_EQ(recorder.sent, (std::vector<SentPacket>{key(49, KeyAction::down), key(16, KeyAction::up),
                                                      key(17, KeyAction::up), key(49, KeyAction::up)}));
    EXPECT_TRUE(input->heldKeys().empty());

    // A key typed as text is not held: its up event without a modifier sends nothing.
    recorder.sent.clear();
    input->handleKey(physical(Kind::down, 10, {Qt::Key_Ampersand, false, 0x26, '&'}, false, "&"));
    input->handleKey(physical(Kind::up, 10, {Qt::Key_Ampersand, false, 0x26, '&'}, false));
    ASSERT_TRUE(spinUntil([&] { return !recorder.sent.empty(); }, 5s));
    spinFor(30ms);
    EXPECT_EQ(recorder.sent, (std::vector<SentPacket>{text("&")}));

    // Losing the focus releases a key held by physical identity once, and forgets it.
    recorder.sent.clear();
    input->handleKey(physical(Kind::down, 37, {Qt::Key_Control}, true));
    input->handleKey(physical(Kind::down, 38, {Qt::Key_A, false, 0x61, 'a'}, true));
    input->releaseRemoteInput();
    input->handleKey(physical(Kind::up, 38, {Qt::Key_A, false, 0x61, 'a'}, false));
    EXPECT_EQ(recorder.sent, (std::vector<SentPacket>{key(17, KeyAction::down), key(65, KeyAction::down),
                                                      key(17, KeyAction::up), key(65, KeyAction::up),
                                                      {PacketType::releaseAllInput, {}}}));
}

TEST(RemoteInputForwarder, ComposedTextIsTypedInOrderWithKeys)
{
    Recorder recorder;
    auto input = RemoteInputForwarder::create(recorder.sender());
    input->handleKey(down(Qt::Key_M, "m"));
    input->commitText(QString::fromUtf8("á"));
    input->commitText(QStringLiteral("\x1b")); // a control character is never typed
    input->handleKey(down(Qt::Key_Return, "\r"));
    input->commitText(QString::fromUtf8("ñ"));
    ASSERT_TRUE(spinUntil([&] { return recorder.sent.size() >= 3; }, 5s));
    EXPECT_EQ(recorder.sent, (std::vector<SentPacket>{text(QString::fromUtf8("má")), key(13, KeyAction::down),
                                                      text(QString::fromUtf8("ñ"))}));
    input->stop();
    input->commitText(QStringLiteral("x"));
    spinFor(30ms);
    EXPECT_EQ(recorder.sent.size(), 3u);
}

TEST(RemoteInputForwarder, EachPressAndReleaseNamesTheButtonThatChanged)
{
    Recorder recorder;
    auto input = RemoteInputForwarder::create(recorder.sender());
    const QRectF rect(0, 0, 200, 100);
    const QByteArray at = *RemoteInputForwarder::pointerPayload({50, 50}, rect);
    const auto button = [](quint8 b, bool down) { return SentPacket{PacketType::mouseButton, encodeMouseButton({b, down})}; };
    const SentPacket position{PacketType::pointerPosition, at};

    // A right click during a left drag.
    input->press({50, 50}, rect, 0, 1);
    input->press({50, 50}, rect, 1, 1);
    input->release({50, 50}, rect, 1, 1);
    input->release({50, 50}, rect, 1, 0);
    EXPECT_EQ(recorder.sent, (std::vector<SentPacket>{position, button(0, true), position, button(1, true), position,
                                                      button(1, false), position, button(0, false)}));
    EXPECT_TRUE(input->heldButtons().empty());

    // Focus lost with two buttons held: both come up, then one "release all".
    recorder.sent.clear();
    input->press({50, 50}, rect, 0, 1);
    input->press({50, 50}, rect, 2, 1);
    recorder.sent.clear();
    input->releaseRemoteInput();
    EXPECT_EQ(recorder.sent, (std::vector<SentPacket>{button(0, false), button(2, false),
                                                      {PacketType::releaseAllInput, {}}}));

    // A second press of a held button (its release never came) is a release and a new press.
    recorder.sent.clear();
    input->press({50, 50}, rect, 0, 1);
    input->press({50, 50}, rect, 0, 1);
    EXPECT_EQ(recorder.sent, (std::vector<SentPacket>{position, button(0, true), button(0, false), position,
                                                      button(0, true)}));
}

TEST(RemoteInputForwarder, PictureRectangleAndPointerPayloads)
{
    const QRectF rect = RemoteInputForwarder::imageRect(QSizeF(1000, 800), 1920, 1080);
    EXPECT_DOUBLE_EQ(rect.width(), 1000);
    EXPECT_DOUBLE_EQ(rect.height(), 562.5);
    EXPECT_DOUBLE_EQ(rect.top(), 118.75);
    const QRectF wide = RemoteInputForwarder::imageRect(QSizeF(2000, 900), 16, 9);
    EXPECT_EQ(wide, QRectF(200, 0, 1600, 900));

    EXPECT_EQ(RemoteInputForwarder::pointerPayload({0, 118.75}, rect), encodePointerPosition({0, 0}));
    EXPECT_EQ(RemoteInputForwarder::pointerPayload({1000, 300}, rect), std::nullopt);
    EXPECT_EQ(RemoteInputForwarder::pointerPayload({500, 118.75 + 562.5}, rect), std::nullopt);
    EXPECT_EQ(RemoteInputForwarder::pointerPayload({500, 100}, rect), std::nullopt);
    EXPECT_EQ(RemoteInputForwarder::pointerPayload({500, 400}, rect),
              encodePointerPosition({quint16(std::lround(0.5 * 65535)), quint16(std::lround(281.25 / 562.5 * 65535))}));
}

TEST(RemoteInputForwarder, PointerMovesAreRateLimitedWithOneInFlightAndTheNewestWaiting)
{
    Recorder recorder;
    recorder.holding = true;
    auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
    auto input = RemoteInputForwarder::create(recorder.sender(), [&] { return now; });
    const QRectF rect(0, 0, 100, 100);
    const auto at = [&](QPointF p) {
        return SentPacket{PacketType::pointerPosition, *RemoteInputForwarder::pointerPayload(p, rect)};
    };
    now += 10ms;
    input->sendPointer({10, 10}, rect);   // sent at once, stays in flight
    now += 7ms;
    input->sendPointer({11, 11}, rect);   // within 8 ms: dropped
    now += 3ms;
    input->sendPointer({20, 20}, rect);   // waits
    now += 10ms;
    input->sendPointer({30, 30}, rect);   // replaces the waiting one
    input->sendPointer({200, 30}, rect);  // outside: ignored
    EXPECT_EQ(recorder.sent, std::vector<SentPacket>{at({10, 10})});
    recorder.holding = false;
    ASSERT_TRUE(spinUntil([&] { return recorder.sent.size() >= 2; }));
    spinFor(50ms); // nothing else was waiting
    EXPECT_EQ(recorder.sent, (std::vector<SentPacket>{at({10, 10}), at({30, 30})}));
}

TEST(RemoteInputForwarder, PressReleaseWheelAndReleaseOfEverything)
{
    Recorder recorder;
    auto input = RemoteInputForwarder::create(recorder.sender());
    const QRectF rect(100, 0, 200, 100);
    const QByteArray middle = *RemoteInputForwarder::pointerPayload({200, 50}, rect);

    input->press({50, 50}, rect, 0, 1); // letterbox band: nothing
    EXPECT_TRUE(recorder.sent.empty());
    input->press({200, 50}, rect, 0, 1);
    input->release({200, 50}, rect, 2, 0); // another pointer: ignored
    input->release({200, 50}, rect, 1, 1); // a button it does not hold: ignored
    input->release({200, 50}, rect, 1, 0);
    input->sendWheel({0, 30});
    input->sendWheel({0, -150});
    input->sendWheel({5000, 0});
    input->sendWheel({0, 0});
    EXPECT_EQ(recorder.sent, (std::vector<SentPacket>{
                                 {PacketType::pointerPosition, middle},
                                 {PacketType::mouseButton, encodeMouseButton({0, true})},
                                 {PacketType::pointerPosition, middle},
                                 {PacketType::mouseButton, encodeMouseButton({0, false})},
                                 {PacketType::wheel, encodeWheel({0, 1})},
                                 {PacketType::wheel, encodeWheel({0, -3})},
                                 {PacketType::wheel, encodeWheel({20, 0})},
                             }));

    // Focus lost with Shift and the primary button held: button up, Shift up, one "release all".
    recorder.sent.clear();
    input->handleKey(down(Qt::Key_Shift));
    input->press({200, 50}, rect, 0, 1);
    recorder.sent.clear();
    input->releaseRemoteInput();
    EXPECT_EQ(recorder.sent, (std::vector<SentPacket>{{PacketType::mouseButton, encodeMouseButton({0, false})},
                                                      key(16, KeyAction::up),
                                                      {PacketType::releaseAllInput, {}}}));
    recorder.sent.clear();
    input->releaseRemoteInput();
    EXPECT_TRUE(recorder.sent.empty());

    // Cancel releases only the pointer that pressed.
    input->press({200, 50}, rect, 2, 7);
    recorder.sent.clear();
    input->cancel(1);
    EXPECT_TRUE(recorder.sent.empty());
    input->cancel(7);
    EXPECT_EQ(recorder.sent, (std::vector<SentPacket>{{PacketType::mouseButton, encodeMouseButton({2, false})}}));

    // Once stopped, nothing is sent and typed text is dropped.
    recorder.sent.clear();
    input->handleKey(down(Qt::Key_A, "a"));
    input->stop();
    input->sendWheel({0, 60});
    input->sendPointer({200, 50}, rect);
    spinFor(30ms);
    EXPECT_TRUE(recorder.sent.empty());
}

} // namespace
} // namespace ostrel::test
