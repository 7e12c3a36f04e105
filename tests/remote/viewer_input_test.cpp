// Input forwarding: the key table, typed-text batching, pointer coalescing, wheel steps and the
// release paths, with a recording stand-in for the control channel.
#include "network/session_packets.h"
#include "remote/remote_input_forwarder.h"
#include "remote/remote_key_table.h"

#include "support/coro_test.h"

#include <QCoroTimer>
#include <QRectF>

#include <gtest/gtest.h>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

// One call to the sender. The defaulted comparison lets a test compare the whole sequence at once,
// so an extra, missing or reordered packet fails it.
struct SentPacket {
    quint8 type;
    QByteArray payload;
    bool operator==(const SentPacket &) const = default;
};

// Used by gtest to print a mismatch. The type is cast to int because a quint8 would be written as
// a character.
std::ostream &operator<<(std::ostream &out, const SentPacket &p)
{
    return out << int(p.type) << ":" << p.payload.toHex().constData();
}

// Records every packet in call order. Sends complete after `sendDelay` (the pointer loop waits).
class Recorder {
public:
    std::vector<SentPacket> sent;
    std::chrono::milliseconds sendDelay{0};
    RemoteInputForwarder::Sender sender()
    {
        // The sender keeps a pointer to this recorder, so the recorder must outlive the forwarder;
        // the tests declare it first for that reason.
        return [this](quint8 type, QByteArray payload) { return record(this, type, std::move(payload)); };
    }
    // A static coroutine that takes the recorder as a parameter: the pointer then lives in the
    // coroutine's own frame and does not depend on the lambda that started it.
    static QCoro::Task<void> record(Recorder *self, quint8 type, QByteArray payload)
    {
        // Recorded before the first suspension, so the packet is visible as soon as the sender is
        // called, even while the send is still in flight.
        self->sent.push_back({type, payload});
        if (self->sendDelay.count() > 0)
            co_await QCoro::sleepFor(self->sendDelay);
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

// The modifier flag says whether a modifier is held during the event. It is passed in by the test
// and not worked out from earlier events.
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
    // An empty code means the key has no virtual key. The second field of the key matters: Key_1
    // and Key_Minus with it set have none, while Key_Enter still gives 13. The third can tell
    // sides apart: Key_Meta with 0xffec gives 92, the same as Key_Super_R. Letters, digits,
    // punctuation and space are not always native, so without a modifier they can travel as text.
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
    // The press of H went into the text batch and not out as a key event, so its release sends
    // nothing.
    input->handleKey(up(Qt::Key_H));
    input->handleKey(down(Qt::Key_Ntilde, QString::fromUtf8("ñ")));
    EXPECT_TRUE(recorder.sent.empty()); // waits for the 12 ms batch
    // Return is always native: it first flushes the waiting "hñ", then goes out as key 13, and its
    // own "\r" is not sent as text. Without the flush the remote side would get Return ahead of
    // the text typed before it.
    input->handleKey(down(Qt::Key_Return, "\r"));
    input->handleKey(up(Qt::Key_Return));
    EXPECT_EQ(recorder.sent, (std::vector<SentPacket>{text(QString::fromUtf8("hñ")), key(13, KeyAction::down),
                                                      key(13, KeyAction::up)}));

    recorder.sent.clear();
    input->handleKey(down(Qt::Key_Space, " "));
    // No key event follows, so only the batch timer can send the space; the event loop has to run
    // for that.
    ASSERT_TRUE(spinUntil([&] { return !recorder.sent.empty(); }, 1s));
    EXPECT_EQ(recorder.sent, (std::vector<SentPacket>{text(" ")}));
}

TEST(RemoteInputForwarder, KeysPressedWithAModifierTravelAsKeyEventsUntilReleased)
{
    Recorder recorder;
    auto input = RemoteInputForwarder::create(recorder.sender());
    // Control held, K down and up, Control up.
    input->handleKey(down(Qt::Key_Control, {}, true));
    // The control character that comes with the press is not sent as text; K travels as key 75.
    input->handleKey(down(Qt::Key_K, "\x0b", true));
    input->handleKey(up(Qt::Key_K, true));
    input->handleKey(up(Qt::Key_Control));
    // Control released before K: K's up is still a key event.
    input->handleKey(down(Qt::Key_Control, {}, true));
    input->handleKey(down(Qt::Key_K, "\x0b", true));
    input->handleKey(up(Qt::Key_Control));
    // The modifier flag is already off here. The release is still sent because key 75 went down as
    // a key event and is held; otherwise it would stay pressed on the remote side.
    input->handleKey(up(Qt::Key_K));
    // Space with Control is the key 32.
    input->handleKey(down(Qt::Key_Space, " ", true));
    input->handleKey({KeyInput::Kind::repeat, {Qt::Key_Space}, " ", true});
    EXPECT_EQ(recorder.sent,
              (std::vector<SentPacket>{key(17, KeyAction::down), key(75, KeyAction::down), key(75, KeyAction::up),
                                       key(17, KeyAction::up), key(17, KeyAction::down), key(75, KeyAction::down),
                                       key(17, KeyAction::up), key(75, KeyAction::up), key(32, KeyAction::down),
                                       key(32, KeyAction::repeat)}));
    // 17 and 75 were released; the space was pressed and repeated but never released.
    EXPECT_EQ(input->heldKeys(), (std::set<quint16>{32}));
}

TEST(RemoteInputForwarder, PictureRectangleAndPointerPayloads)
{
    // The width sets the scale: 1080 * 1000 / 1920 = 562.5 high, and the bands above and below are
    // (800 - 562.5) / 2 = 118.75 each.
    const QRectF rect = RemoteInputForwarder::imageRect(QSizeF(1000, 800), 1920, 1080);
    EXPECT_DOUBLE_EQ(rect.width(), 1000);
    EXPECT_DOUBLE_EQ(rect.height(), 562.5);
    EXPECT_DOUBLE_EQ(rect.top(), 118.75);
    // Here the height sets the scale: 900 * 16 / 9 = 1600 wide, which leaves (2000 - 1600) / 2 =
    // 200 on each side.
    const QRectF wide = RemoteInputForwarder::imageRect(QSizeF(2000, 900), 16, 9);
    EXPECT_EQ(wide, QRectF(200, 0, 1600, 900));

    EXPECT_EQ(RemoteInputForwarder::pointerPayload({0, 118.75}, rect), encodePointerPosition({0, 0}));
    // The left and top edges belong to the picture, the right and bottom ones do not: x = 1000 and
    // y = 681.25 are already outside.
    EXPECT_EQ(RemoteInputForwarder::pointerPayload({1000, 300}, rect), std::nullopt);
    EXPECT_EQ(RemoteInputForwarder::pointerPayload({500, 118.75 + 562.5}, rect), std::nullopt);
    EXPECT_EQ(RemoteInputForwarder::pointerPayload({500, 100}, rect), std::nullopt);
    // Positions are scaled to 0..65535 within the picture. Vertically (400 - 118.75) / 562.5 =
    // 0.5, and 0.5 * 65535 = 32767.5 rounds to 32768.
    EXPECT_EQ(RemoteInputForwarder::pointerPayload({500, 400}, rect),
              encodePointerPosition({quint16(std::lround(0.5 * 65535)), quint16(std::lround(281.25 / 562.5 * 65535))}));
}

TEST(RemoteInputForwarder, PointerMovesAreRateLimitedWithOneInFlightAndTheNewestWaiting)
{
    Recorder recorder;
    recorder.sendDelay = 40ms;
    auto input = RemoteInputForwarder::create(recorder.sender());
    const QRectF rect(0, 0, 100, 100);
    spinFor(10ms);
    input->sendPointer({10, 10}, rect);   // sent at once, in flight for 40 ms
    input->sendPointer({11, 11}, rect);   // within 8 ms: dropped
    spinFor(10ms);
    input->sendPointer({20, 20}, rect);   // waits
    spinFor(10ms);
    input->sendPointer({30, 30}, rect);   // replaces the waiting one
    input->sendPointer({200, 30}, rect);  // outside: ignored
    // When the first send completes after 40 ms, the newest waiting position goes out: {30, 30},
    // since {20, 20} was replaced and the outside move did not disturb it.
    ASSERT_TRUE(spinUntil([&] { return recorder.sent.size() >= 2; }, 1s));
    // Longer than one send, so a third packet wrongly kept in the queue would show up in the
    // comparison.
    spinFor(60ms);
    EXPECT_EQ(recorder.sent, (std::vector<SentPacket>{{PacketType::pointerPosition, *RemoteInputForwarder::pointerPayload({10, 10}, rect)},
                                                      {PacketType::pointerPosition, *RemoteInputForwarder::pointerPayload({30, 30}, rect)}}));
}

TEST(RemoteInputForwarder, PressReleaseWheelAndReleaseOfEverything)
{
    Recorder recorder;
    auto input = RemoteInputForwarder::create(recorder.sender());
    // The picture covers x from 100 to 300, so {50, 50} lies in the band to its left and {200, 50}
    // is its centre.
    const QRectF rect(100, 0, 200, 100);
    const QByteArray middle = *RemoteInputForwarder::pointerPayload({200, 50}, rect);

    input->press({50, 50}, rect, 0, 1); // letterbox band: nothing
    EXPECT_TRUE(recorder.sent.empty());
    // Press and release each send the position before the button, so the click lands where the
    // pointer is. The last two arguments are the button and the pointer that pressed it.
    input->press({200, 50}, rect, 0, 1);
    input->release({200, 50}, rect, 2); // another pointer: ignored
    input->release({200, 50}, rect, 1);
    // The sign is kept and a small movement still makes a whole step: 30 gives 1 and -150 gives
    // -3. 5000 is capped at 20, and a zero movement sends nothing.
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
    // Drops the packets of the two presses, so that only the releases are compared.
    recorder.sent.clear();
    input->releaseRemoteInput();
    EXPECT_EQ(recorder.sent, (std::vector<SentPacket>{{PacketType::mouseButton, encodeMouseButton({0, false})},
                                                      key(16, KeyAction::up),
                                                      {PacketType::releaseAllInput, {}}}));
    recorder.sent.clear();
    // The first call emptied the held state, so a second one has nothing to release and does not
    // repeat the "release all" packet.
    input->releaseRemoteInput();
    EXPECT_TRUE(recorder.sent.empty());

    // Cancel releases only the pointer that pressed.
    input->press({200, 50}, rect, 2, 7);
    recorder.sent.clear();
    input->cancel(1);
    EXPECT_TRUE(recorder.sent.empty());
    // Unlike release(), cancel() sends the button up without a position.
    input->cancel(7);
    EXPECT_EQ(recorder.sent, (std::vector<SentPacket>{{PacketType::mouseButton, encodeMouseButton({2, false})}}));

    // Once stopped, nothing is sent and typed text is dropped.
    recorder.sent.clear();
    // The letter is still waiting in the batch when stop() is called.
    input->handleKey(down(Qt::Key_A, "a"));
    input->stop();
    input->sendWheel({0, 60});
    input->sendPointer({200, 50}, rect);
    // Longer than the 12 ms batch, so a timer that survived stop() would still send the letter and
    // fail the check.
    spinFor(30ms);
    EXPECT_TRUE(recorder.sent.empty());
}

} // namespace
} // namespace ostrel::test
