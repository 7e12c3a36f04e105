#pragma once
// The viewer's keyboard, pointer and wheel input as session packets.

#include "viewer/remote_key_table.h"

#include <QByteArray>
#include <QCoroTask>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace ostrel {

// One key event of the session screen.
struct KeyInput {
    enum class Kind { down, up, repeat };
    Kind kind = Kind::down;
    LogicalKey key;
    QString text;          // the character a down or repeat event produced, if any
    bool modifier = false; // Control, Alt or Meta (either side) held at this moment
    // The physical key (the X keycode), the same for its down, repeat and up events whatever the
    // modifiers; 0 when unknown.
    quint32 physicalKey = 0;
};

// Event thread only. Tracks what the host believes is held and releases it on every release
// path. Packets go out through `send`, which queues at once (the call order is the wire order)
// and completes when the packet was written; only the pointer loop waits for it.
//
// Shared (the pointer loop keeps it alive while a send is in flight); `stop` ends every loop.
class RemoteInputForwarder : public std::enable_shared_from_this<RemoteInputForwarder> {
public:
    using Sender = std::function<QCoro::Task<void>(quint8 type, QByteArray payload)>;

    static constexpr std::chrono::milliseconds kPointerInterval{8};
    static constexpr std::chrono::milliseconds kTextBatch{12};

    // The time the pointer's rate limit reads; tests pass a manual one.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static std::shared_ptr<RemoteInputForwarder> create(Sender send, Clock clock = {});
    ~RemoteInputForwarder();

    // The rectangle the remote picture occupies in an area, its aspect kept (16:9 before the
    // first frame).
    static QRectF imageRect(QSizeF area, int frameWidth, int frameHeight);
    // The pointer-position payload, or none outside the rectangle (right and bottom edges
    // excluded).
    static std::optional<QByteArray> pointerPayload(QPointF position, const QRectF &rectangle);

    void handleKey(const KeyInput &event);
    // Text that the input method composed (a dead key and a letter, a compose sequence): typed
    // like the characters of plain keys.
    void commitText(const QString &text);
    void flushText();

    // Hover and drag.
    void sendPointer(QPointF position, const QRectF &rectangle);
    // A press of `button` (0 primary, 1 secondary, 2 middle) by `pointer`; ignored outside the
    // rectangle. Buttons of one pointer are independent: a press adds its button to those held
    // (a right press during a left drag is a right press), a press by another pointer first
    // releases the buttons of the previous one.
    void press(QPointF position, const QRectF &rectangle, quint8 button, int pointer);
    // The release of `button` by `pointer`; ignored unless that pointer holds that button.
    void release(QPointF position, const QRectF &rectangle, int pointer, quint8 button);
    // Releases every button that `pointer` holds.
    void cancel(int pointer);
    // A scroll delta in logical pixels, positive to the right and downwards.
    void sendWheel(QPointF delta);

    // Releases every held button, each with its own packet.
    void releaseMouseButton();
    // Releases the held buttons and keys, then sends "release all" when anything was held.
    void releaseRemoteInput();
    // Disposal: flushes the typed text and releases buttons and keys, without "release all".
    void releaseForDisposal();
    // The session ended: timers cancelled, the pending position and typed text dropped, nothing
    // sent any more.
    void stop();

    const std::set<quint16> &heldKeys() const noexcept { return m_heldKeys; }
    const std::set<quint8> &heldButtons() const noexcept { return m_heldButtons; }
    bool stopped() const noexcept { return m_stopped; }

private:
    RemoteInputForwarder(Sender send, Clock clock);
    void sendKeyEvent(quint16 code, quint8 action, quint32 physicalKey = 0);
    void releaseButton(quint8 button);
    void appendText(const QString &text);
    void sendControl(quint8 type, QByteArray payload);
    QCoro::Task<void> drainPointer();
    QCoro::Task<void> sendPointerAndClick(QByteArray payload, quint8 button);

    Sender m_send;
    Clock m_clock;
    std::set<quint16> m_heldKeys;
    // The code each physical key went down with, so that its up event names the same code even
    // when the modifiers or the layout changed in between.
    std::map<quint32, quint16> m_heldPhysicalKeys;
    std::set<quint8> m_heldButtons;
    std::optional<int> m_heldPointer;
    std::optional<QByteArray> m_pendingPointer;
    bool m_pointerDraining = false;
    std::chrono::steady_clock::time_point m_lastPointerSend;
    QString m_textBuffer;
    QTimer m_textFlushTimer;
    bool m_stopped = false;
};

} // namespace ostrel
