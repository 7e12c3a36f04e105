#include "app/startup.h"

#include "app/application_lock.h"
#include "app/ostrel_desk_app.h"
#include "app/session_failure_screen.h"
#include "base/errors.h"
#include "platform/close_request.h"
#include "platform/stdin_line_reader.h"
#include "host/host_session_process.h"
#include "viewer/remote_session_page.h"
#include "viewer/remote_session_page_state.h"
#include "viewer/session_connector.h"
#include "viewer/session_window_app.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <optional>

namespace ostrel {

namespace {

// Child processes report why they stopped on standard error, which the main window drains; no
// secret ever goes there (password lines and options are never echoed).
void reportToStandardError(const QString &text) {
    const QByteArray line = text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

void applyWindowParameters(QWidget &window, const RoleWindowParameters &parameters) {
    window.setWindowTitle(parameters.title);
    window.move(parameters.origin);
    window.resize(parameters.size);
}

void exitEventLoop(int code) { QCoreApplication::exit(code); }

// How long a closed session window lets its session's tasks end before the process exits, and
// how often it looks: a disposed connector and session screen close their channels, and each
// task waiting on one learns of it from the event loop. Longer than a direct-path attempt
// (4 s), the longest task that closing cannot cut short.
constexpr std::chrono::milliseconds kWindDownLimit{5000};
constexpr int kWindDownPollMs = 10;

// The host session proper: lanes, authentication, the hosted session and the main window's
// commands. It ends the process with code 0 however it ends.
QCoro::Task<int> runHostSession(const HostSessionConfig &config,
                                std::unique_ptr<StdinLineReader> reader) {
    HostSessionParameters parameters{config.sessionId(), config.sessionSecret(), config.hostId(),
                                     config.serverHost(), config.serverPort(), config.passwords()};
    HostSessionRunnerOptions options;
    options.reportFailure = reportToStandardError;
    // The main window counts a child as authenticating until this line, and tells its user of a
    // desktop that refused (standard output carries nothing else).
    options.reportAuthenticated = [] {
        std::fputs("OSTRELDESK_AUTHENTICATED\n", stdout);
        std::fflush(stdout);
    };
    options.reportDesktopRefused = [] {
        std::fputs("OSTRELDESK_DESKTOP_REFUSED\n", stdout);
        std::fflush(stdout);
    };
    const int code = co_await HostSessionApp::run(std::move(parameters), std::move(reader),
                                                 std::move(options));
    co_return code;
}

QCoro::Task<void> exitWhenDone(QCoro::Task<int> task, std::optional<int> *result) {
    const int code = co_await std::move(task);
    *result = code;
    exitEventLoop(code);
}

QCoro::Task<void> showSessionWindow(QStringList arguments, StdinLineReader *reader,
                                    std::unique_ptr<QWidget> *window) {
    const SessionWindowStart start = co_await readSessionWindowStart(arguments, *reader);
    // Exactly one line is due; the main window closes the pipe after it.
    reader->cancel();
    if (const auto *failure = std::get_if<QString>(&start)) reportToStandardError(*failure);
    *window = createSessionWindow(start, windowParametersFor(arguments), exitEventLoop);
    (*window)->show();
}

int runHostSessionProcess(const QStringList &arguments) {
    std::optional<int> code;
    auto running = exitWhenDone(
        runHostSessionRole(arguments, std::make_unique<StdinLineReader>()), &code);
    if (code) return *code;
    const int loopCode = QCoreApplication::exec();
    return code.value_or(loopCode);
}

int runSessionWindowProcess(const QStringList &arguments) {
    StdinLineReader reader;
    std::unique_ptr<QWidget> window;
    auto running = showSessionWindow(arguments, &reader, &window);
    // An installer replacing the program: the window closes as its user would close it.
    const std::unique_ptr<CloseRequestWatch> closeRequest = CloseRequestWatch::start();
    QObject::connect(closeRequest.get(), &CloseRequestWatch::requested, [&window] {
        if (window) window->close();
        else exitEventLoop(kExitNormal);
    });
    const int code = QCoreApplication::exec();
    windDownSessionWindow(std::move(window));
    return code;
}

int runMainWindowProcess(const QStringList &arguments) {
    const auto window = startMainWindow(arguments);
    if (!window) return kExitNormal; // another main window runs: nothing to show, nothing to say
    return QCoreApplication::exec();
}

} // namespace

int runProcess(const QStringList &arguments) {
    switch (selectProcessRole(arguments)) {
    case ProcessRole::hostSession:
        return runHostSessionProcess(arguments);
    case ProcessRole::sessionWindow:
        return runSessionWindowProcess(arguments);
    case ProcessRole::mainWindow:
        break;
    }
    return runMainWindowProcess(arguments);
}

QCoro::Task<int> runHostSessionRole(QStringList arguments,
                                    std::unique_ptr<StdinLineReader> reader) {
    std::optional<HostSessionConfig> config;
    std::optional<QString> secret;
    try {
        // One deadline for both lines: the main window writes them together.
        const QDeadlineTimer deadline(kFirstLineTimeLimit);
        const auto line = co_await reader->nextLine(deadline);
        if (!line) throw OstrelError(QStringLiteral("Missing host password"));
        QStringList passwords = decodeHostPasswordLine(*line);
        if (secretOnStandardInput(arguments)) {
            const auto secretLine = co_await reader->nextLine(deadline);
            if (secretLine) secret = decodeSessionSecretLine(*secretLine);
        }
        config.emplace(HostSessionConfig::fromArguments(arguments, std::move(passwords), secret));
    } catch (const std::exception &error) {
        reader->cancel();
        reportToStandardError(describeException(error));
        co_return kExitHostStartFailed;
    }
    const int code = co_await runHostSession(*config, std::move(reader));
    co_return code;
}

QCoro::Task<SessionWindowStart> readSessionWindowStart(QStringList arguments,
                                                       StdinLineReader &reader) {
    try {
        const auto line = co_await reader.nextLine(QDeadlineTimer(kFirstLineTimeLimit));
        if (!line) {
            throw OstrelError(
                QStringLiteral("Standard input ended before the remote password arrived"));
        }
        co_return SessionWindowConfig::fromArguments(arguments, *line);
    } catch (const std::exception &error) {
        co_return describeException(error);
    }
}

std::unique_ptr<QWidget> createSessionWindow(const SessionWindowStart &start,
                                             const RoleWindowParameters &window,
                                             std::function<void(int)> exitProcess) {
    // The session window proper: its failure screen, or the connector and the session screen.
    std::variant<SessionWindowParameters, QString> viewerStart;
    if (const auto *failure = std::get_if<QString>(&start)) {
        viewerStart = *failure;
    } else {
        const auto &config = std::get<SessionWindowConfig>(start);
        viewerStart = SessionWindowParameters{config.targetId(),   config.controllerId(), config.serverHost(),
                                              config.serverPort(), config.password(),     config.usingSavedPassword()};
    }
    SessionWindowApp::applyTheme();
    std::unique_ptr<QWidget> widget = std::make_unique<SessionWindowApp>(std::move(viewerStart), std::move(exitProcess));
    applyWindowParameters(*widget, window);
    return widget;
}

void windDownSessionWindow(std::unique_ptr<QWidget> window) {
    std::weak_ptr<SessionConnector> connector;
    std::weak_ptr<RemoteSessionPageState> session;
    if (const auto *app = dynamic_cast<SessionWindowApp *>(window.get())) {
        connector = app->connector();
        if (const RemoteSessionPage *page = app->sessionPage()) session = page->state();
    }
    window.reset();
    const QDeadlineTimer deadline(kWindDownLimit);
    while ((!connector.expired() || !session.expired()) && !deadline.hasExpired()) {
        QEventLoop loop;
        QTimer::singleShot(kWindDownPollMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

std::unique_ptr<QWidget> startMainWindow(const QStringList &arguments) {
    if (acquireApplicationLock() == ApplicationLockState::heldByAnotherProcess) return nullptr;
    auto window = std::make_unique<OstrelDeskApp>(windowParametersFor(arguments));
    window->start();
    return window;
}

} // namespace ostrel
