#include "viewer/session_picture_view.h"

#include "platform/keyboard_layout.h"
#include "viewer/remote_session_page_state.h"
#include "themes/ostrel_theme.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

namespace ostrel {

namespace {

// The mouse is the only pointer of a desktop session window.
constexpr int kMousePointer = 1;

// The session's button code of the button that changed (0 primary, 1 secondary, 2 middle).
std::optional<quint8> sessionButton(Qt::MouseButton button)
{
    switch (button) {
    case Qt::LeftButton: return 0;
    case Qt::RightButton: return 1;
    case Qt::MiddleButton: return 2;
    default: return std::nullopt;
    }
}

} // namespace

SessionPictureView::SessionPictureView(std::shared_ptr<RemoteSessionPageState> state, QWidget *parent)
    : QWidget(parent), m_state(std::move(state))
{
    setObjectName(QStringLiteral("sessionArea"));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setMouseTracking(true);
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    connect(&m_spinner, &QTimer::timeout, this, [this] {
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
        painter.drawArc(ring, -m_spinnerAngle * 16, 270 * 16);
        if (!m_spinner.isActive())
            m_spinner.start(80);
        return;
    }
    painter.fillRect(rect(), QColor::fromRgba(0xFF030811));
    // The picture was scaled to this rectangle when it arrived (high-quality filter); drawn 1:1.
    const QRectF target = m_state->pictureRect();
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
    // The button that went down, not the buttons now down: a right press during a left drag is a
    // press of the right button.
    if (const auto button = sessionButton(event->button()))
        m_state->input().press(event->position(), m_state->pictureRect(), *button, kMousePointer);
}

void SessionPictureView::mouseMoveEvent(QMouseEvent *event)
{
    m_state->input().sendPointer(event->position(), m_state->pictureRect());
}

void SessionPictureView::mouseReleaseEvent(QMouseEvent *event)
{
    if (const auto button = sessionButton(event->button()))
        m_state->input().release(event->position(), m_state->pictureRect(), kMousePointer, *button);
}

void SessionPictureView::wheelEvent(QWheelEvent *event)
{
    // Qt's angle is positive away from the user (scroll up) in eighths of a degree, 120 a notch;
    // the session's delta is in logical pixels, positive downwards, 60 a step.
    QPointF delta;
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
    input.kind = !press ? KeyInput::Kind::up : event->isAutoRepeat() ? KeyInput::Kind::repeat : KeyInput::Kind::down;
    input.key.qtKey = event->key();
    input.key.keypad = event->modifiers().testFlag(Qt::KeypadModifier);
    input.key.nativeKeysym = keyIdentity(event->nativeVirtualKey());
    input.key.unshiftedKeysym = unshiftedKeysym(event->nativeScanCode(), event->nativeModifiers()).value_or(0);
    input.physicalKey = event->nativeScanCode();
    input.text = press ? event->text() : QString();
    input.modifier = (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0 &&
                     !typesWithAltGr(event->modifiers(), input.text);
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

void SessionPictureView::inputMethodEvent(QInputMethodEvent *event)
{
    // Only the committed text matters: the remote application shows what is typed, so a preedit
    // (an accent waiting for its letter) has nothing to show here.
    if (!event->commitString().isEmpty())
        m_state->input().commitText(event->commitString());
    event->accept();
}

QVariant SessionPictureView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImEnabled:
        return true;
    case Qt::ImHints:
        // Keys go to another machine: no prediction, no automatic capitals.
        return int(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    case Qt::ImSurroundingText:
    case Qt::ImCurrentSelection:
        return QString();
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition:
        return 0;
    case Qt::ImCursorRectangle:
        // A candidate window, if the input method shows one, goes to the picture's top left.
        return QRect(m_state->pictureRect().topLeft().toPoint(), QSize(1, 1));
    default:
        return QWidget::inputMethodQuery(query);
    }
}

bool SessionPictureView::focusNextPrevChild(bool)
{
    return false;
}

bool SessionPictureView::event(QEvent *event)
{
    // Tab, Shift+Tab and shortcuts are the remote machine's keys while the picture has the focus.
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        keyPressEvent(static_cast<QKeyEvent *>(event));
        return true;
    }
    return QWidget::event(event);
}

} // namespace ostrel
