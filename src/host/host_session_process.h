#pragma once
// The host-session process: relay lanes, authentication of the viewer, the hosted session, the
// direct media link and the main window's commands on standard input.

#include "network/direct_media_link.h"
#include "host/hosted_session.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

class NativeDesktopCore;
class SecureChannel;
class StdinLineReader;

// What the main window gave the process: the session, the host's credentials on the server,
// and the passwords a viewer may present (never logged).
struct HostSessionParameters {
    QString sessionId;
    QString sessionSecret;
    QString hostId;
    QString serverHost;
    quint16 serverPort = 0;
    QStringList passwords;
};

// What the process may be given besides its parameters; the defaults are the product's.
struct HostSessionRunnerOptions {
    // The event thread's binding of the core; the library beside the executable when empty.
    std::function<std::unique_ptr<NativeDesktopCore>()> loadCore;
    HostedSessionOptions session;
    DirectMediaLinkOptions directMedia;
    // Where start failures are reported (standard error in the process); may be empty.
    std::function<void(const QString &)> reportFailure;
    // Called once, when the viewer is authenticated and the session starts; may be empty.
    std::function<void()> reportAuthenticated;
    // Called when the session ended because the desktop did not let the host show and control
    // it; may be empty.
    std::function<void()> reportDesktopRefused;
    // How long each lane may take to bring its first frame once the server paired it: the
    // viewer's own limit for the hello reply. A peer that pairs a lane and stays silent is not
    // given the host process for longer.
    std::chrono::milliseconds helloLimit{15000};
    // Where the session IDs already served are recorded; the store folder when empty.
    QString servedSessionsFolder;
};

// Serves exactly one viewer, once: a session ID that this installation has served before is
// refused before any lane opens, and the ID is recorded once the viewer has authenticated.
// Event thread only. Created by the process root, which owns it;
// `exitProcess` is asked (through the event loop, once) to end the process with code 0 when the
// session ends, when the main window says "DISCONNECT", or when the start fails.
//
// Starting (lanes, authentication) → serving (the hosted session runs) → exit.
class HostSessionRunner {
public:
    HostSessionRunner(HostSessionParameters parameters, std::unique_ptr<StdinLineReader> reader,
                      std::function<void(int exitCode)> exitProcess, HostSessionRunnerOptions options = {});
    // Disposes.
    ~HostSessionRunner();
    HostSessionRunner(const HostSessionRunner &) = delete;
    HostSessionRunner &operator=(const HostSessionRunner &) = delete;

    // Runs the start and the command loop side by side, without waiting for either.
    void begin();
    // Cancels the line reader, stops the session without notifying or waiting, and closes both
    // secure channels without waiting. Idempotent.
    void dispose();
    // Ends as the main window's "DISCONNECT" does: the viewer is told, then the process exits.
    void end();

    // The hosted session once authentication succeeded; null before.
    const std::shared_ptr<HostedSession> &session() const noexcept;

    // The state shared with the runner's running steps, which outlive a disposed runner.
    struct State;

    // Expires once the runner is gone and every one of its steps has ended (each step holds the
    // state while it runs).
    std::weak_ptr<const State> steps() const noexcept;

private:
    std::shared_ptr<State> m_state;
};

// The process root. Runs a HostSessionRunner until it asks for the exit, lets the runner's steps
// and the session wind down (at most 5 s), lets the capture workers end, and completes
// with the exit code (always 0: every orderly end and every failed
// start exit with 0). Shows no window.
class HostSessionApp {
public:
    static QCoro::Task<int> run(HostSessionParameters parameters, std::unique_ptr<StdinLineReader> reader,
                                HostSessionRunnerOptions options = {});
    HostSessionApp() = delete;
};

} // namespace ostrel
