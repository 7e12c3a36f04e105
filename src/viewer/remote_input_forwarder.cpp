/*
 * Turns key, text, pointer and wheel events into session packets handed to one send function. Keys
 * go out either as key events or as text gathered in a short batch, and a key event flushes that
 * batch first so the host sees both in typing order. Pointer moves are rate limited and drained
 * one at a time by a coroutine that keeps only the newest position, while presses, releases and
 * wheel steps are queued at once. The sets of held keys and buttons drive the release paths, and
 * stopping drops whatever is still waiting.
 */
#include "viewer/remote_input_forwarder.h"

#include "network/session_packets.h"

#include <cmath>

namespace ostrel {

// The constructor is private, so std::make_shared cannot reach it. Ownership by a shared_ptr is
// required because the pointer coroutines call shared_from_this. The default clock must be in
// place before construction, which already reads it.
std::shared_ptr<RemoteInputForwarder> RemoteInputForwarder::create(Sender send, Clock clock)
{
    if (!clock)
        clock = [] { return std::chrono::steady_clock::now(); };
    return std::shared_ptr<RemoteInputForwarder>(new RemoteInputForwarder(std::move(send), std::move(clock)));
}

RemoteInputForwarder::RemoteInputForwarder(Sender send, Clock clock)
    : m_send(std::move(send)), m_clock(std::move(clock)), m_lastPointerSend(m_clock())
{
    m_textFlushTimer.setSingleShot(true);
    m_textFlushTimer.setInterval(kTextBatch);
    // The timer is a member, so the connection ends with this object and the captured pointer
    // cannot outlive it.
    QObject::connect(&m_textFlushTimer, &QTimer::timeout, [this] { flushText(); });
}

RemoteInputForwarder::~RemoteInputForwarder() = default;

QRectF RemoteInputForwarder::imageRect(QSizeF area, int frameWidth, int frameHeight)
{
    const double aspect = (frameWidth > 0 && frameHeight > 0) ? double(frameWidth) / frameHeight : 16.0 / 9.0;
    if (area.width() <= 0 || area.height() <= 0)
        return {};
    // With a 1.6 aspect, a 1000x500 area (ratio 2.0) gives a picture 800 wide with 100 free on
    // either side; an 800x600 area (ratio 1.33) takes the branch below and gives a height of 500
    // with 50 free above and below.
    if (area.width() / area.height() > aspect) {
        const double width = aspect * area.height();
        return {(area.width() - width) / 2, 0, width, area.height()};
    }
    const double height = area.width() / aspect;
    return {0, (area.height() - height) / 2, area.width(), height};
}

std::optional<QByteArray> RemoteInputForwarder::pointerPayload(QPointF position, const QRectF &rectangle)
{
    const auto normalised = pointerPositionIn(position, rectangle);
    if (!normalised)
        return std::nullopt;
    return encodePointerPosition(*normalised);
}

// The lambda captures nothing and takes its own copy of the sender and payload, so they live in
// the coroutine frame and the send can finish after this object is gone.
void RemoteInputForwarder::sendControl(quint8 type, QByteArray payload)
{
    // Queued at once inside `m_send`; nobody waits for the outcome, failures end nowhere.
    [](Sender send, quint8 t, QByteArray p) -> QCoro::Task<void> {
        try {
            co_await send(t, std::move(p));
        } catch (const std::exception &) {
            // Input sends are not reported: a broken channel is the receive loop's to report.
        }
    }(m_send, type, std::move(payload));
}

void RemoteInputForwarder::sendKeyEvent(quint16 code, quint8 action, quint32 physicalKey)
{
    if (action == 1) {
        m_heldKeys.insert(code);
        if (physicalKey != 0)
            m_heldPhysicalKeys[physicalKey] = code;
    } else if (action == 0) {
        m_heldKeys.erase(code);
        // Matches by code rather than by physical key, so the release paths, which know only the
        // code, clear the entry too.
        std::erase_if(m_heldPhysicalKeys, [code](const auto &held) { return held.second == code; });
    }
    sendControl(PacketType::key, encodeKey({code, static_cast<KeyAction>(action)}));
}

void RemoteInputForwarder::handleKey(const KeyInput &event)
{
    if (m_stopped)
        return;
    std::optional<quint16> code = virtualKeyFor(event.key);
    // A key that went down as a key event is the same key until it comes up: its repeat and up
    // events name the code it went down with, even when Shift or the layout changed what the key
    // means in between. Without a physical identity, the held code stands in for it.
    bool held = false;
    if (event.physicalKey != 0) {
        if (const auto found = m_heldPhysicalKeys.find(event.physicalKey); found != m_heldPhysicalKeys.end()) {
            code = found->second;
            held = true;
        }
    } else {
        held = code && m_heldKeys.contains(*code);
    }
    // Ctrl+C sends C as a key event. If Ctrl comes up first, the up event of C has no modifier any
    // more, but the held entry still routes it here, so the host does not keep C down.
    if (code && (isAlwaysNativeKey(event.key) || event.modifier || held)) {
        flushText();
        const quint8 action = event.kind == KeyInput::Kind::up ? 0 : event.kind == KeyInput::Kind::repeat ? 2 : 1;
        sendKeyEvent(*code, action, event.physicalKey);
        return;
    }
    // Plain typing is sent as text, which has no up event, and a modified key without a code must
    // not type its character.
    if (event.kind == KeyInput::Kind::up || event.modifier)
        return;
    appendText(event.text);
}

void RemoteInputForwarder::commitText(const QString &text)
{
    if (m_stopped)
        return;
    appendText(text);
}

void RemoteInputForwarder::appendText(const QString &text)
{
    if (text.isEmpty())
        return;
    // Control characters (Qt reports them as text for some keys) are never typed.
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control)
            return;
    m_textBuffer += text;
    // A running timer is not restarted, so steady typing cannot postpone the batch: it goes out
    // one interval after its first character.
    if (!m_textFlushTimer.isActive())
        m_textFlushTimer.start();
}

void RemoteInputForwarder::flushText()
{
    m_textFlushTimer.stop();
    if (m_textBuffer.isEmpty() || m_stopped)
        return;
    sendControl(PacketType::textInput, encodeTextInput(std::exchange(m_textBuffer, QString())));
}

void RemoteInputForwarder::sendPointer(QPointF position, const QRectF &rectangle)
{
    if (m_stopped)
        return;
    auto payload = pointerPayload(position, rectangle);
    if (!payload)
        return;
    const auto now = m_clock();
    // Moves that come too early are dropped, not delayed: after one accepted at 0 ms, a move at 5
    // ms is lost and one at 9 ms passes.
    if (now - m_lastPointerSend < kPointerInterval)
        return;
    m_lastPointerSend = now;
    // Replaces a position still waiting behind a send in flight, so a slow channel skips old
    // positions instead of queueing them.
    m_pendingPointer = std::move(*payload);
    if (!m_pointerDraining)
        drainPointer();
}

QCoro::Task<void> RemoteInputForwarder::drainPointer()
{
    const auto self = shared_from_this();
    m_pointerDraining = true;
    for (;;) {
        while (!m_stopped && m_pendingPointer) {
            QByteArray payload = std::move(*m_pendingPointer);
            // A moved-from optional still counts as filled, so it is emptied before the wait; a
            // position stored during the wait is then recognised as new.
            m_pendingPointer.reset();
            bool sent = true;
            try {
                co_await m_send(PacketType::pointerPosition, std::move(payload));
            } catch (const std::exception &) {
                sent = false; // the next move starts a new loop
            }
            if (!sent) {
                m_pointerDraining = false;
                co_return;
            }
        }
        m_pointerDraining = false;
        if (m_stopped || !m_pendingPointer)
            co_return;
        m_pointerDraining = true;
    }
}

QCoro::Task<void> RemoteInputForwarder::sendPointerAndClick(QByteArray payload, quint8 button)
{
    const auto self = shared_from_this();
    // Both sends are called before the first wait, so no other packet can get between the position
    // and its press.
    auto position = m_send(PacketType::pointerPosition, std::move(payload));
    auto click = m_send(PacketType::mouseButton, encodeMouseButton({button, true}));
    try {
        co_await std::move(position);
    } catch (const std::exception &) {
        // Press sends ignore failures.
    }
    try {
        co_await std::move(click);
    } catch (const std::exception &) {
    }
}

void RemoteInputForwarder::press(QPointF position, const QRectF &rectangle, quint8 button, int pointer)
{
    if (m_stopped || button > 2)
        return;
    auto payload = pointerPayload(position, rectangle);
    if (!payload)
        return;
    m_lastPointerSend = m_clock();
    // A waiting move is older than this press; sent afterwards, it would pull the remote pointer
    // back.
    m_pendingPointer.reset();
    if (m_heldPointer != pointer)
        releaseMouseButton();
    else if (m_heldButtons.contains(button))
        releaseButton(button); // its release was lost: the host must see a new press
    // Set after the releases above, since releasing the last held button clears the holder.
    m_heldPointer = pointer;
    m_heldButtons.insert(button);
    sendPointerAndClick(std::move(*payload), button);
}

void RemoteInputForwarder::release(QPointF position, const QRectF &rectangle, int pointer, quint8 button)
{
    if (m_heldPointer != pointer || !m_heldButtons.contains(button))
        return;
    if (!m_stopped) {
        if (auto payload = pointerPayload(position, rectangle)) {
            m_lastPointerSend = m_clock();
            m_pendingPointer.reset();
            sendControl(PacketType::pointerPosition, std::move(*payload));
        }
    }
    // Runs even when the pointer has left the picture and no position was sent, so a drag that
    // ends outside still lets go of the button.
    releaseButton(button);
}

void RemoteInputForwarder::cancel(int pointer)
{
    if (m_heldPointer == pointer)
        releaseMouseButton();
}

void RemoteInputForwarder::sendWheel(QPointF delta)
{
    if (m_stopped)
        return;
    const WheelSteps steps{wheelStepsFor(delta.x()), wheelStepsFor(delta.y())};
    if (steps.horizontal == 0 && steps.vertical == 0)
        return;
    sendControl(PacketType::wheel, encodeWheel(steps));
}

void RemoteInputForwarder::releaseButton(quint8 button)
{
    if (m_heldButtons.erase(button) == 0)
        return;
    if (m_heldButtons.empty())
        m_heldPointer.reset();
    sendControl(PacketType::mouseButton, encodeMouseButton({button, false}));
}

void RemoteInputForwarder::releaseMouseButton()
{
    // Iterates over a copy because each release erases from the held set.
    for (const quint8 button : std::set<quint8>(m_heldButtons))
        releaseButton(button);
}

void RemoteInputForwarder::releaseRemoteInput()
{
    // Read before the releases below, which empty both sets.
    const bool anythingHeld = !m_heldButtons.empty() || !m_heldKeys.empty();
    releaseMouseButton();
    const std::set<quint16> keys = m_heldKeys;
    for (const quint16 code : keys)
        sendKeyEvent(code, 0);
    if (anythingHeld)
        sendControl(PacketType::releaseAllInput, {});
}

void RemoteInputForwarder::releaseForDisposal()
{
    // Needs to run before stop for the typed text to go out, since stop clears the buffer.
    flushText();
    releaseMouseButton();
    const std::set<quint16> keys = m_heldKeys;
    for (const quint16 code : keys)
        sendKeyEvent(code, 0);
}

void RemoteInputForwarder::stop()
{
    m_textFlushTimer.stop();
    m_pendingPointer.reset();
    m_textBuffer.clear();
    m_stopped = true;
}

} // namespace ostrel
