/*
 * Builds the session screen and keeps it in step with the session state it is given. User actions
 * go one way, from a button's click into a call on the state. Changes come back through callbacks
 * the state holds, which lead to refresh(), showMessage() or openFileManager(). refresh() reads
 * the state anew and compares it with the m_shown values, so that icons, style sheets and display
 * buttons are rebuilt only when they differ. The widgets must all exist before the state starts,
 * and the state is disposed before they go.
 */
#include "viewer/remote_session_page.h"
#include "viewer/drawn_icon.h"

#include "core/sound_preference_store.h"

#include "viewer/remote_session_page_state.h"
#include "viewer/remote_file_manager_dialog.h"
#include "viewer/session_picture_view.h"
#include "viewer/transfer_strip.h"
#include "themes/ostrel_theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QVBoxLayout>

namespace ostrel {

namespace {

// This screen's line icons: its own pen width on the shared drawing.
QIcon drawnIcon(const QColor &color, const std::function<void(QPainter &)> &draw)
{
    // The qualifier is needed: inside this namespace the plain name finds only this two-argument
    // wrapper, which hides the shared function.
    return ostrel::drawnIcon(color, 4, draw);
}

QIcon clipboardIcon(const QColor &c)
{
    return drawnIcon(c, [](QPainter &p) {
        p.drawRoundedRect(QRectF(10, 8, 28, 34), 4, 4);
        p.drawRect(QRectF(17, 4, 14, 8));
    });
}

QIcon uploadIcon(const QColor &c)
{
    return drawnIcon(c, [](QPainter &p) {
        p.drawLine(24, 32, 24, 8);
        p.drawPolyline(QPolygonF({QPointF(14, 18), QPointF(24, 8), QPointF(34, 18)}));
        p.drawLine(10, 40, 38, 40);
    });
}

// A single arched stroke. Both control points lie at y = 16 and both ends at y = 30, so the middle
// of the curve reaches y = 19.5.
QIcon hangUpIcon(const QColor &c)
{
    return drawnIcon(c, [c](QPainter &p) {
        QPainterPath path;
        path.moveTo(6, 30);
        path.cubicTo(16, 16, 32, 16, 42, 30);
        // Replaces the pen for a thicker stroke, which is why the colour has to be captured here
        // as well.
        p.setPen(QPen(c, 7, Qt::SolidLine, Qt::RoundCap));
        p.drawPath(path);
    });
}

QIcon lightningIcon(const QColor &c)
{
    return drawnIcon(c, [c](QPainter &p) {
        p.setBrush(c);
        p.drawPolygon(QPolygonF({QPointF(28, 4), QPointF(12, 28), QPointF(24, 28), QPointF(20, 44), QPointF(36, 20),
                                 QPointF(24, 20)}));
    });
}

QIcon serverIcon(const QColor &c)
{
    return drawnIcon(c, [](QPainter &p) {
        p.drawRoundedRect(QRectF(8, 6, 32, 14), 3, 3);
        p.drawRoundedRect(QRectF(8, 26, 32, 14), 3, 3);
        // Each dot sits at mid-height of its box: the upper one spans y 6 to 20, so 13; the lower
        // one 26 to 40, so 33.
        p.drawPoint(QPointF(15, 13));
        p.drawPoint(QPointF(15, 33));
    });
}

// A loudspeaker with sound waves, or crossed out while muted.
QIcon speakerIcon(const QColor &c, bool muted)
{
    return drawnIcon(c, [c, muted](QPainter &p) {
        p.setBrush(c);
        p.drawPolygon(QPolygonF({QPointF(6, 18), QPointF(14, 18), QPointF(24, 8), QPointF(24, 40), QPointF(14, 30),
                                 QPointF(6, 30)}));
        p.setBrush(Qt::NoBrush);
        if (muted) {
            p.drawLine(QPointF(31, 17), QPointF(43, 31));
            p.drawLine(QPointF(43, 17), QPointF(31, 31));
        } else {
            // QPainter counts angles in sixteenths of a degree, with zero at three o'clock.
            // Starting at -60 degrees and spanning 120 gives a wave that opens evenly to the right
            // of the loudspeaker.
            p.drawArc(QRectF(20, 14, 14, 20), -60 * 16, 120 * 16);
            p.drawArc(QRectF(18, 6, 24, 36), -60 * 16, 120 * 16);
        }
    });
}

QIcon monitorIcon(const QColor &c, bool filled)
{
    return drawnIcon(c, [c, filled](QPainter &p) {
        // The brush fills only the screen's rectangle; the stand is made of lines, which take no
        // fill.
        if (filled)
            p.setBrush(c);
        p.drawRoundedRect(QRectF(6, 8, 36, 24), 3, 3);
        p.drawLine(24, 32, 24, 40);
        p.drawLine(16, 40, 32, 40);
    });
}

} // namespace

// Lays out the widgets, then wires the buttons, then the state's callbacks, and starts the session
// last. A widget that refresh() touches has to be created before the first refresh() call near the
// end.
RemoteSessionPage::RemoteSessionPage(std::shared_ptr<RemoteSessionPageState> state, QWidget *parent)
    : QWidget(parent), m_state(std::move(state))
{
    const OstrelThemeColors &theme = OstrelTheme::remote();
    setObjectName(QStringLiteral("sessionPage"));
    setAutoFillBackground(true);

    auto *toolBar = new QWidget(this);
    toolBar->setObjectName(QStringLiteral("sessionToolBar"));
    toolBar->setAttribute(Qt::WA_StyledBackground);
    auto *bar = new QHBoxLayout(toolBar);
    bar->setContentsMargins(16, 6, 12, 6);
    bar->setSpacing(8);

    m_title = new QLabel(QString::fromUtf8("OstrelDesk · %1").arg(formatId(m_state->remoteId())), toolBar);
    m_title->setObjectName(QStringLiteral("sessionTitle"));
    QFont titleFont = m_title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.1);
    m_title->setFont(titleFont);
    bar->addWidget(m_title);

    // Adds each button to the bar as it makes it, so the order of the calls is the order on
    // screen. The tips are read as UTF-8 because they hold accented letters.
    auto makeButton = [&](const char *name, const char *tip, const QIcon &icon) {
        auto *button = new QToolButton(toolBar);
        button->setObjectName(QLatin1String(name));
        button->setToolTip(QString::fromUtf8(tip));
        button->setIcon(icon);
        button->setIconSize(QSize(22, 22));
        // A click leaves the keyboard focus with the widget that has it, so using the tool bar
        // does not interrupt typing.
        button->setFocusPolicy(Qt::NoFocus);
        bar->addWidget(button);
        return button;
    };
    m_clipboardButton = makeButton("clipboardButton", "Enviar portapapeles", clipboardIcon(theme.body));
    m_fileButton = makeButton("fileButton", "Enviar archivo al equipo remoto", uploadIcon(theme.body));
    m_soundButton = makeButton("soundButton", "Silenciar el sonido del equipo remoto", speakerIcon(theme.body, false));
    m_soundButton->setCheckable(true);
    // Hidden until refresh() finds that sound has been agreed with the host.
    m_soundButton->hide();

    m_routeBadge = new QToolButton(toolBar);
    m_routeBadge->setObjectName(QStringLiteral("routeBadge"));
    m_routeBadge->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_routeBadge->setIconSize(QSize(16, 16));
    m_routeBadge->setFocusPolicy(Qt::NoFocus);
    bar->addWidget(m_routeBadge);

    m_status = new QLabel(m_state->status(), toolBar);
    m_status->setObjectName(QStringLiteral("sessionStatus"));
    m_status->setStyleSheet(QStringLiteral("color: %1;").arg(theme.bodySecondary.name()));
    // The only stretching item: it takes the spare width and pushes the end button and the display
    // chooser to the right edge.
    bar->addWidget(m_status, 1);

    m_endButton = makeButton("endButton", "Finalizar sesión", hangUpIcon(QColor::fromRgba(0xFFFF5A6E)));

    m_chooser = new QWidget(toolBar);
    m_chooser->setObjectName(QStringLiteral("displayChooser"));
    auto *chooserLayout = new QHBoxLayout(m_chooser);
    chooserLayout->setContentsMargins(8, 0, 0, 0);
    chooserLayout->setSpacing(4);
    bar->addWidget(m_chooser);

    m_view = new SessionPictureView(m_state, this);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(toolBar);
    m_transferStrip = new TransferStrip(this);
    column->addWidget(m_transferStrip);
    column->addWidget(m_view, 1);

    // Belongs to no layout: showMessage() places it by hand, floating over the rest of the page.
    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("transientMessage"));
    m_message->setWordWrap(true);
    m_message->hide();
    m_messageTimer.setSingleShot(true);
    connect(&m_messageTimer, &QTimer::timeout, m_message, &QWidget::hide);

    // False means not silent: the user asked, so the state reports the outcome, even when there is
    // no new text to send. The state's own polling passes true.
    connect(m_clipboardButton, &QToolButton::clicked, this, [this] { m_state->shareClipboard(false); });
    connect(m_fileButton, &QToolButton::clicked, this, [this] { m_state->requestFileTransfer(); });
    connect(m_endButton, &QToolButton::clicked, this, [this] { m_state->finishSession(); });
    // The new value comes from the state, not from the button's checked mark, which the click has
    // already flipped. setSoundMuted() leads back to refresh(), which sets mark, icon and tip
    // together.
    connect(m_soundButton, &QToolButton::clicked, this, [this] {
        const bool muted = !m_state->soundMuted();
        m_state->setSoundMuted(muted);
        // Remembered for this device: its next session starts the same way.
        SoundPreferenceStore::setMuted(m_state->remoteId(), muted);
    });

    // These callbacks hold a bare pointer to the page. That holds only because the destructor
    // disposes the state, which clears all three.
    m_state->onChanged = [this] { refresh(); };
    m_state->onMessage = [this](const QString &text) { showMessage(text); };
    m_state->onOpenFileManager = [this] { openFileManager(); };
    m_state->files()->setDialogParent(this);
    // Fills in what the constructor left blank, such as the route badge's text, before the session
    // has reported anything.
    refresh();
    // Must come last: it runs up to its first wait within this call and may report changes or
    // messages from then on.
    m_state->start();
}

RemoteSessionPage::~RemoteSessionPage()
{
    // Others may still share the state, so releasing the pointer would not be enough. Disposal
    // stops its timers, drops the callbacks and begins closing the channels without waiting for
    // them; a second call does nothing.
    m_state->dispose();
}

// Runs on every change the state reports, including each picture shown and each tick of the
// session clock, so the costly updates below are guarded by comparisons.
void RemoteSessionPage::refresh()
{
    const bool ended = m_state->disconnected();
    m_clipboardButton->setEnabled(!ended);
    const auto &files = *m_state->files();
    // One transfer at a time: the button stays off while a transfer has a name.
    m_fileButton->setEnabled(!ended && !files.transferName());
    m_transferStrip->showTransfer(files.transferName(), files.transferProgress());
    m_endButton->setEnabled(!ended);
    m_soundButton->setVisible(m_state->soundAgreed());
    m_soundButton->setEnabled(!ended);
    // The shown value starts empty, and an empty optional differs from both true and false, so the
    // first call always sets the button up.
    if (m_shownMuted != m_state->soundMuted()) {
        const bool muted = m_state->soundMuted();
        m_shownMuted = muted;
        m_soundButton->setChecked(muted);
        m_soundButton->setIcon(speakerIcon(OstrelTheme::remote().body, muted));
        m_soundButton->setToolTip(muted ? QString::fromUtf8("Activar el sonido del equipo remoto")
                                        : QString::fromUtf8("Silenciar el sonido del equipo remoto"));
    }
    if (m_status->text() != m_state->status())
        m_status->setText(m_state->status());
    const bool direct = m_state->directRoute();
    // The empty text marks the first call. A session starting on the relay matches the initial
    // m_shownDirect of false, and without this test its badge would stay blank.
    if (direct != m_shownDirect || m_routeBadge->text().isEmpty()) {
        m_shownDirect = direct;
        m_routeBadge->setText(direct ? QStringLiteral("Directo") : QStringLiteral("VPS"));
        m_routeBadge->setIcon(direct ? lightningIcon(QColor::fromRgba(0xFF7CE3BC)) : serverIcon(QColor::fromRgba(0xFF8CB8FF)));
        m_routeBadge->setToolTip(direct ? QString::fromUtf8("Video directo entre los dos equipos")
                                        : QString::fromUtf8("Video a través del VPS OstrelDesk"));
        m_routeBadge->setStyleSheet(direct ? QStringLiteral("QToolButton{background:#123D2C;color:#7CE3BC;border-radius:10px;"
                                                            "padding:3px 10px;font-weight:bold;}")
                                           : QStringLiteral("QToolButton{background:#142C52;color:#8CB8FF;border-radius:10px;"
                                                            "padding:3px 10px;font-weight:bold;}"));
    }
    if (m_shownDisplayCount != m_state->displayCount() || m_shownSelection != m_state->selectedDisplay())
        rebuildDisplayChooser();
    // Comes after the rebuild, because newly made buttons start enabled and must be switched off
    // too once the session has ended.
    for (QToolButton *button : m_displayButtons)
        button->setEnabled(!ended);
    // Only schedules a repaint; Qt merges several requests into one.
    m_view->update();
}

// Records what is about to be shown, drops the old buttons and makes one per display. With three
// displays and selection 1, it makes buttons 1 to 3 and marks button 2.
void RemoteSessionPage::rebuildDisplayChooser()
{
    const OstrelThemeColors &theme = OstrelTheme::remote();
    m_shownDisplayCount = m_state->displayCount();
    m_shownSelection = m_state->selectedDisplay();
    // The old items go later: a tap on one of them is what got us here.
    for (QToolButton *button : m_displayButtons) {
        // Hidden at once so that the layout skips it; otherwise old and new buttons would stand
        // side by side until the deletion runs.
        button->hide();
        button->deleteLater();
    }
    m_displayButtons.clear();
    m_chooser->setVisible(m_shownDisplayCount >= 2);
    // With fewer than two displays there is nothing to choose, and the list of buttons stays
    // empty.
    if (m_shownDisplayCount < 2)
        return;
    for (int n = 1; n <= m_shownDisplayCount; ++n) {
        // Labels count from 1, the state's display indexes from 0.
        const bool selected = n - 1 == m_shownSelection;
        auto *item = new QToolButton(m_chooser);
        item->setObjectName(QStringLiteral("displayItem%1").arg(n));
        item->setToolTip(QStringLiteral("Pantalla %1").arg(n));
        item->setText(QString::number(n));
        item->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        item->setIcon(monitorIcon(selected ? theme.primary : theme.bodySecondary, selected));
        item->setIconSize(QSize(20, 20));
        item->setFocusPolicy(Qt::NoFocus);
        item->setCheckable(true);
        item->setChecked(selected);
        item->setStyleSheet(selected ? QStringLiteral("QToolButton{background:#1E3A4A;color:%1;font-weight:bold;}")
                                           .arg(theme.primary.name())
                                     : QStringLiteral("QToolButton{color:%1;}").arg(theme.bodySecondary.name()));
        // Selecting another display reaches rebuildDisplayChooser() before selectDisplay()
        // returns, so item may by then be hidden and due for deletion. It is still valid below
        // only because deleteLater() waits for the event loop. Selecting the current display
        // returns early without a refresh, so the mark that the click removed has to be put back
        // here.
        connect(item, &QToolButton::clicked, this, [this, item, n] {
            m_state->selectDisplay(n - 1);
            // A tap on the marked item keeps it marked.
            if (n - 1 == m_state->selectedDisplay())
                item->setChecked(true);
        });
        m_chooser->layout()->addWidget(item);
        m_displayButtons.push_back(item);
    }
}

void RemoteSessionPage::openFileManager()
{
    // One at a time; a closed one is only waiting to be deleted.
    for (auto *open : findChildren<RemoteFileManagerDialog *>(QString(), Qt::FindDirectChildrenOnly))
        if (open->isVisible())
            return;
    // As a child of the page the dialog cannot outlive it, and the search above can find it.
    auto *dialog = new RemoteFileManagerDialog(m_state->files()->fileManagerActions(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Returns at once, unlike exec(), so the session goes on while the dialog is open.
    dialog->open();
}

void RemoteSessionPage::showMessage(const QString &text)
{
    m_message->setText(text);
    m_message->adjustSize();
    // Leaves 24 pixels on each side, but never goes below 120 in width. On a page 800 wide, a text
    // wanting 1000 gets 752 and starts at x = 24.
    const int width = std::min(m_message->sizeHint().width(), this->width() - 48);
    m_message->setFixedWidth(std::max(width, 120));
    // The width is now fixed, so this pass finds the height the wrapped text needs, which the
    // placement below depends on.
    m_message->adjustSize();
    m_message->move((this->width() - m_message->width()) / 2, height() - m_message->height() - 24);
    m_message->raise();
    m_message->show();
    // Restarts a running countdown, so a message that replaces another still gets its full four
    // seconds.
    m_messageTimer.start(4000);
}

void RemoteSessionPage::requestLeave()
{
    // Returns before the session is closed: the state tells the host, closes the channels with
    // bounded waits and then asks for the window to close. Asking again meanwhile does nothing.
    m_state->finishSession();
}

} // namespace ostrel
