#pragma once
// The start-up of each process role, from the command line to the first screen or exit code.

#include "app/host_session_config.h"
#include "app/process_role.h"
#include "app/session_window_config.h"

#include <QString>
#include <QStringList>
#include <QWidget>
#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <variant>

namespace ostrel {

class StdinLineReader;

// Exit codes of the child processes, part of their contract with the main window.
inline constexpr int kExitNormal = 0;
inline constexpr int kExitHostStartFailed = 2;

// How long a child waits for its first standard-input line.
inline constexpr std::chrono::seconds kFirstLineTimeLimit{8};

// Runs the process in its role until it ends and returns the exit code. Needs a QApplication;
// `arguments` excludes the program name (see applicationArguments).
int runProcess(const QStringList &arguments);

// Host-session start-up. Reads the password line (at most kFirstLineTimeLimit), builds the
// configuration and hands it, with the still-open reader, to the host session. Completes with
// the exit code: kExitHostStartFailed for any start-up failure (its text goes to standard error,
// the reader is cancelled), else the host session's own exit code.
QCoro::Task<int> runHostSessionRole(QStringList arguments, std::unique_ptr<StdinLineReader> reader);

// Session-window start-up steps 1 to 3: the configuration, or the description of why there is
// none (a time-out, the end of the input, a missing option, a failed validation). Never throws.
using SessionWindowStart = std::variant<SessionWindowConfig, QString>;
QCoro::Task<SessionWindowStart> readSessionWindowStart(QStringList arguments,
                                                       StdinLineReader &reader);

// The session window's top-level widget for a start: the failure screen or the connecting
// placeholder, with the given title and placement, not yet shown. `exitProcess` ends the
// process with the code it is given (both screens' close buttons give kExitNormal).
std::unique_ptr<QWidget> createSessionWindow(const SessionWindowStart &start,
                                             const RoleWindowParameters &window,
                                             std::function<void(int)> exitProcess);

// Destroys a session window made by createSessionWindow (which disposes its connector and
// session screen), then runs the event loop until both are gone, at most 5 s: what the
// session-window process does before it exits, so that none of the session's tasks is left
// waiting.
void windDownSessionWindow(std::unique_ptr<QWidget> window);

// Main-window start-up: takes the application lock and builds the window and shows it, or builds
// nothing (null) when another main window holds the lock. Without a usable lock file it runs
// unlocked.
std::unique_ptr<QWidget> startMainWindow(const QStringList &arguments);

} // namespace ostrel
