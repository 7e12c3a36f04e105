/*
 * Paints the remote picture and turns Qt's mouse, wheel and key events into calls on the input
 * object of the shared page state. The state supplies the picture and its rectangle, while resize
 * and show events feed the widget's size back to it. Until a picture exists, a timer drives a
 * spinner, and painting restarts the timer if the picture goes away. The overrides of focus and
 * event handling keep Tab and shortcut keys flowing to the session.
 */
#include "remote/session_picture_view.h"

#include "remote/remote_session_page_state.h"
#include "themes/ostrel_theme.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

namespace ostrel {

namespace {

// The mouse is the only pointer of a desktop session window.
constexpr int kMousePointer = 1;

} // namespace

SessionPictureView::SessionPictureView(std::shared_ptr<RemoteSessionPageState> state, QWidget *parent)
    : QWidget(parent), m_state(std::move(state))
{
    setObjectName(QStringLiteral("sessionArea"));
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setCursor(Qt::ArrowCursor);
    // Qt no longer clears the background, so both branches of paintEvent must fill the whole
    // rectangle first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    connect(&m_spinner, &QTimer::timeout, this, [this] {
        // Twelve steps of 30 degrees at 80 ms each make one turn in about 960 ms.
        m_spinnerAngle = (m_spinnerAngle + 30) % 360;
        if (m_state->picture().isNull())
            update();
        else
            m_spinner.stop();
    });
    m_spinner.start(80);
}

void SessionPictureView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QImage &picture = m_state->picture();
    if (picture.isNull()) {
        painter.fillRect(rect(), OstrelTheme::remote().background);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(OstrelTheme::remote().progress, 4);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        const QRectF ring(width() / 2.0 - 18, height() / 2.0 - 18, 36, 36);
        // Angles are in sixteenths of a degree and grow counter-clockwise: the negative start
        // turns the arc clockwise, and 270 * 16 leaves a quarter open.
        painter.drawArc(ring, -m_spinnerAngle * 16, 270 * 16);
        if (!m_spinner.isActive())
            m_spinner.start(80);
        return;
    }
    painter.fillRect(rect(), QColor::fromRgba(0xFF030811));
    // The picture was scaled to this rectangle when it arrived (high-quality filter); drawn 1:1.
    const QRectF target = m_state->pictureRect();
    // A fractional offset would resample the already scaled picture, so the corner is rounded.
    painter.drawImage(QPointF(std::round(target.left()), std::round(target.top())), picture);
}

void SessionPictureView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_state->setArea(size());
}

void SessionPictureView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_state->setArea(size());
    setFocus(Qt::OtherFocusReason);
}

void SessionPictureView::mousePressEvent(QMouseEvent *event)
{
    setFocus(Qt::MouseFocusReason);
    const Qt::MouseButtons buttons = event->buttons();
    quint8 button;
    if (buttons & Qt::LeftButton)
        button = 0;
    else if (buttons & Qt::RightButton)
        button = 1;
    else if (buttons & Qt::MiddleButton)
        button = 2;
    else
        return;
    m_state->input().press(event->position(), m_state->pictureRect(), button, kMousePointer);
}

void SessionPictureView::mouseMoveEvent(QMouseEvent *event)
{
    m_state->input().sendPointer(event->position(), m_state->pictureRect());
}

void SessionPictureView::mouseReleaseEvent(QMouseEvent *event)
{
    m_state->input().release(event->position(), m_state->pictureRect(), kMousePointer);
}

void SessionPictureView::wheelEvent(QWheelEvent *event)
{
    // Qt's angle is positive away from the user (scroll up) in eighths of a degree, 120 a notch;
    // the session's delta is in logical pixels, positive downwards, 60 a step.
    QPointF delta;
    // Pixel deltas win when the device supplies them; otherwise one notch up, 120, becomes -60.
    if (!event->pixelDelta().isNull())
        delta = -QPointF(event->pixelDelta());
    else
        delta = -QPointF(event->angleDelta()) / 2.0;
    m_state->input().sendWheel(delta);
    event->accept();
}

void SessionPictureView::handleKey(QKeyEvent *event, bool press)
{
    if (!press && event->isAutoRepeat())
        return; // Qt pairs each repeat with a release; the repeat alone is the key's event
    KeyInput input;
    // Holding a key yields down, then repeats, then a single up, since the releases between
    // repeats have returned above.
    input.kind = !press ? KeyInput::Kind::up : event->isAutoRepeat() ? KeyInput::Kind::repeat : KeyInput::Kind::down;
    input.key.qtKey = event->key();
    input.key.keypad = event->modifiers().testFlag(Qt::KeypadModifier);
    input.key.nativeKeysym = event->nativeVirtualKey();
    input.text = press ? event->text() : QString();
    // Shift is left out, so Shift with a letter does not count as a modified key.
    input.modifier = (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0;
    m_state->input().handleKey(input);
    event->accept();
}

void SessionPictureView::keyPressEvent(QKeyEvent *event)
{
    handleKey(event, true);
}

void SessionPictureView::keyReleaseEvent(QKeyEvent *event)
{
    handleKey(event, false);
}

void SessionPictureView::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    m_state->handleFocusChange(false);
}

bool SessionPictureView::focusNextPrevChild(bool)
{
    return false;
}

bool SessionPictureView::event(QEvent *event)
{
    // Tab, Shift+Tab and shortcuts are the remote machine's keys while the picture has the focus.
    if (event->type() == QEvent::ShortcutOverride) {
        // Accepting the override makes Qt send the key on as an ordinary key press instead of
        // triggering a matching shortcut.
        event->accept();
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        // Called directly because QWidget::event would first try Tab and Shift+Tab as focus moves.
        keyPressEvent(static_cast<QKeyEvent *>(event));
        return true;
    }
    return QWidget::event(event);
}

} // namespace ostrel
