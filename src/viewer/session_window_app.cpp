/*
 * Switches one window between a failure screen, a connecting screen and the session page. The
 * constructor either shows the failure text and leaves m_connector null, or creates the connector,
 * whose onChanged callback runs refresh(). refresh() copies the connector's message into the
 * connecting screen, then compares the relay channel with the one the current page was built for;
 * a difference removes the page and, with a new channel, builds another. Show, hide, window-state
 * and application-state changes go through updateForeground() to the page's state. Window close
 * events are refused and turned into a leave request, a connector close or a process exit.
 */
#include "viewer/session_window_app.h"

#include "core/device_preview_store.h"
#include "core/screen_decoder_worker.h"
#include "core/sound_preference_store.h"
#include "viewer/remote_session_page.h"
#include "viewer/remote_session_page_state.h"
#include "themes/ostrel_theme.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <cstdio>

namespace ostrel {

namespace {

// The main window drains the child's standard error: each status and failure text of the
// connecting screen goes there as one line, in order (none of them carries a secret).
void reportLine(const QString &text)
{
    // A line break inside the text would split one report in two for the reader, so it becomes a
    // space before the terminator is added: "a\nb" goes out as "a b\n".
    QByteArray line = text.toUtf8();
    line.replace('\n', ' ');
    line += '\n';
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
    std::fflush(stderr);
}

// Draws on a transparent 72 by 72 pixmap: for an error a circle holding a stroke and a dot,
// otherwise a screen outline on a stand. The label belongs to `parent`.
QLabel *iconLabel(const QColor &color, bool error, QWidget *parent)
{
    QPixmap pixmap(72, 72);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (error) {
        painter.drawEllipse(QRectF(8, 8, 56, 56));
        painter.drawLine(36, 22, 36, 40);
        painter.drawPoint(QPointF(36, 50));
    } else {
        painter.drawRoundedRect(QRectF(8, 12, 56, 36), 4, 4);
        painter.drawLine(36, 48, 36, 60);
        painter.drawLine(24, 60, 48, 60);
    }
    // The painter object lives until the function returns, so it is ended by hand before the label
    // takes the pixmap.
    painter.end();
    auto *label = new QLabel(parent);
    label->setPixmap(pixmap);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

void SessionWindowApp::applyTheme()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The cast gives null when there is no application object or it is not a QApplication; the
    // theme is then skipped and the locale alone is set.
    if (auto *application = qobject_cast<QApplication *>(QCoreApplication::instance()))
        OstrelTheme::apply(*application, OstrelTheme::remote());
}

SessionWindowApp::SessionWindowApp(std::variant<SessionWindowParameters, QString> start,
                                   std::function<void(int)> exitProcess, SessionConnectorOptions options,
                                   QWidget *parent)
    : QWidget(parent), m_exitProcess(std::move(exitProcess))
{
    setObjectName(QStringLiteral("sessionWindow"));
    QPalette background = palette();
    background.setColor(QPalette::Window, OstrelTheme::remote().background);
    setPalette(background);
    setAutoFillBackground(true);
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);

    // This path returns with m_connector null. closeEvent() and the destructor test for that, and
    // refresh(), which uses the connector unchecked, is not wired up.
    if (const auto *failure = std::get_if<QString>(&start)) {
        m_stack->addWidget(buildFailureScreen(*failure));
        return;
    }
    m_connector = SessionConnector::create(std::get<SessionWindowParameters>(std::move(start)), m_exitProcess,
                                           std::move(options));
    // Needs the connector, whose target id goes into the title, and must come before the first
    // refresh(), which writes to the message, busy bar and retry button without testing them for
    // null.
    m_connectingScreen = buildConnectingScreen();
    m_stack->addWidget(m_connectingScreen);
    m_connector->onChanged = [this] { refresh(); };
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // Any state but the active one lets go of what the remote machine believes is held.
        if (state != Qt::ApplicationActive && m_page)
            m_page->state()->input().releaseRemoteInput();
        updateForeground();
    });
    // Gives the connecting screen its text and hides the retry button or the busy bar before
    // start() has anything to report.
    refresh();
    m_connector->start();
}

// The page is deleted by hand because child widgets are otherwise destroyed in ~QWidget, after
// this body: the page must be gone before the connector is disposed of and before the waits below.
SessionWindowApp::~SessionWindowApp()
{
    if (m_page)
        delete m_page.data();
    if (m_connector)
        m_connector->dispose();
    // No decoder thread may still run inside the core, and no preview be half written, when the
    // process tears itself down.
    ScreenDecoderWorker::waitForAllWorkersToEnd(std::chrono::seconds(2));
    DevicePreviewStore::waitForPendingSaves();
}

RemoteSessionPage *SessionWindowApp::sessionPage() const noexcept
{
    return m_page.data();
}

QWidget *SessionWindowApp::buildFailureScreen(const QString &text)
{
    const OstrelThemeColors &theme = OstrelTheme::remote();
    auto *screen = new QWidget(this);
    screen->setObjectName(QStringLiteral("failureScreen"));
    auto *column = new QVBoxLayout(screen);
    column->addStretch(1);
    column->addWidget(iconLabel(theme.error, true, screen));
    auto *label = new QLabel(text.isEmpty() ? QString::fromUtf8("Configuración inválida.") : text, screen);
    label->setObjectName(QStringLiteral("failureText"));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 16px;").arg(theme.body.name()));
    column->addWidget(label);
    auto *close = new QPushButton(QStringLiteral("Cerrar"), screen);
    close->setObjectName(QStringLiteral("closeButton"));
    // There is no connector on this screen to ask for a close, so the button ends the process
    // directly.
    connect(close, &QPushButton::clicked, this, [this] { m_exitProcess(0); });
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(close);
    row->addStretch(1);
    column->addLayout(row);
    column->addStretch(1);
    return screen;
}

QWidget *SessionWindowApp::buildConnectingScreen()
{
    const OstrelThemeColors &theme = OstrelTheme::remote();
    auto *screen = new QWidget(this);
    screen->setObjectName(QStringLiteral("connectingScreen"));
    auto *outer = new QVBoxLayout(screen);
    outer->addStretch(1);
    auto *card = new QWidget(screen);
    card->setObjectName(QStringLiteral("connectingCard"));
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(QStringLiteral("#connectingCard { background: %1; border-radius: 20px; }").arg(theme.surface.name()));
    card->setFixedWidth(520);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(32, 32, 32, 28);
    column->setSpacing(14);
    column->addWidget(iconLabel(theme.primary, false, card));

    auto *title = new QLabel(QStringLiteral("Conectando con %1").arg(formatId(m_connector->parameters().targetId)), card);
    title->setObjectName(QStringLiteral("connectingTitle"));
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("color: %1; font-size: 21px; font-weight: bold;").arg(theme.body.name()));
    column->addWidget(title);

    m_connectingMessage = new QLabel(card);
    m_connectingMessage->setObjectName(QStringLiteral("connectingMessage"));
    m_connectingMessage->setAlignment(Qt::AlignCenter);
    m_connectingMessage->setWordWrap(true);
    column->addWidget(m_connectingMessage);

    m_busy = new QProgressBar(card);
    m_busy->setObjectName(QStringLiteral("busyIndicator"));
    // An empty range puts QProgressBar into its busy mode, since the connection has no measurable
    // progress.
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->setFixedHeight(4);
    column->addWidget(m_busy);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_retry = new QPushButton(QStringLiteral("Reintentar"), card);
    m_retry->setObjectName(QStringLiteral("retryButton"));
    connect(m_retry, &QPushButton::clicked, this, [this] { m_connector->connect(false); });
    buttons->addWidget(m_retry);
    auto *close = new QPushButton(QStringLiteral("Cerrar ventana"), card);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; }")
                             .arg(OstrelTheme::remote().progressTrack.name(), theme.body.name()));
    connect(close, &QPushButton::clicked, this, [this] { m_connector->requestClose(); });
    buttons->addWidget(close);
    buttons->addStretch(1);
    column->addLayout(buttons);

    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(card);
    row->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);
    return screen;
}

// Safe to repeat with an unchanged relay channel: the labels are rewritten and the method stops at
// the channel comparison, so a running page survives status changes.
void SessionWindowApp::refresh()
{
    const OstrelThemeColors &theme = OstrelTheme::remote();
    const bool error = m_connector->hasError();
    const QString message = error ? m_connector->error() : m_connector->status();
    // The label's text doubles as the memory of what was last reported, so it is compared before
    // setText() replaces it. A message that repeats is written to standard error once.
    if (message != m_connectingMessage->text())
        reportLine(message);
    m_connectingMessage->setText(message);
    m_connectingMessage->setStyleSheet(
        QStringLiteral("color: %1; font-size: 15px;").arg(error ? theme.error.name() : theme.bodySecondary.name()));
    m_busy->setVisible(!error);
    m_retry->setVisible(error);

    // m_pageChannel holds a shared reference, so the remembered channel stays alive and its
    // address cannot be reused by a new one; comparing pointers is therefore enough.
    const std::shared_ptr<SecureChannel> &relay = m_connector->relayChannel();
    if (relay == m_pageChannel)
        return;
    // New channels mean a new session controller; cleared channels end the old one.
    if (m_page) {
        // Deleted at once rather than later. The QPointer turns null by itself, which leaves
        // m_page empty when no new channel follows.
        m_stack->removeWidget(m_page);
        delete m_page.data();
    }
    m_pageChannel = relay;
    if (relay) {
        // The mute preference is looked up by inputs.remoteId, so that must happen before `inputs`
        // is moved into the state. Either the options or the stored choice can mute; neither lifts
        // the other.
        RemoteSessionInputs inputs = m_connector->sessionInputs();
        RemoteSessionOptions options = m_connector->sessionOptions();
        // The mute button's choice for this device, from its last session.
        options.soundMuted = options.soundMuted || SoundPreferenceStore::isMuted(inputs.remoteId);
        auto state = RemoteSessionPageState::create(std::move(inputs), std::move(options));
        // Has to precede the next line, which moves `state` into the page.
        reportLine(state->status());
        m_page = new RemoteSessionPage(std::move(state), this);
        m_stack->addWidget(m_page);
        // A stacked layout keeps its current widget when another is added, so the page must be
        // selected explicitly.
        m_stack->setCurrentWidget(m_page);
        // The window is usually visible already, so no show event would tell the new state that it
        // is in the foreground.
        updateForeground();
    } else {
        m_stack->setCurrentWidget(m_connectingScreen);
    }
}

// Foreground here means shown and not minimised. Losing activation to another application triggers
// a new check but does not by itself make the value false. Without a page nothing is told;
// refresh() catches up when it creates one.
void SessionWindowApp::updateForeground()
{
    if (m_page)
        m_page->state()->setForeground(isVisible() && !isMinimized());
}

void SessionWindowApp::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        updateForeground();
}

void SessionWindowApp::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    updateForeground();
}

void SessionWindowApp::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    updateForeground();
}

void SessionWindowApp::closeEvent(QCloseEvent *event)
{
    // Qt would otherwise close the window as soon as this handler returns. A page that is still
    // connected is asked to leave; while connecting, or after a disconnect, the connector gets the
    // request; the failure screen exits with code 0.
    event->ignore();
    if (!m_connector) {
        m_exitProcess(0);
        return;
    }
    if (m_page && !m_page->state()->disconnected())
        m_page->requestLeave();
    else
        m_connector->requestClose();
}

} // namespace ostrel
