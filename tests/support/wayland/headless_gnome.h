#pragma once
// GNOME's compositor without a screen, in a desktop session of the test's own: a private session
// bus, a runtime folder, PipeWire and WirePlumber, and `mutter --headless` with virtual monitors,
// each a child process stopped with the fixture. Nothing of the machine's own session is used.
// Event thread only.

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel::test {

class HeadlessGnome {
public:
    // `monitors` as mutter takes them ("1280x720"), the first one primary. Throws when the
    // desktop does not come up (within a generous limit).
    explicit HeadlessGnome(const QStringList &monitors);
    ~HeadlessGnome();
    HeadlessGnome(const HeadlessGnome &) = delete;
    HeadlessGnome &operator=(const HeadlessGnome &) = delete;

    // What a program of this desktop sees: its bus, runtime folder and Wayland display, a
    // Wayland session type, no X display.
    QProcessEnvironment environment() const;

    // Ends the compositor at once (SIGKILL), as a crash would.
    void killCompositor();

    // Another private session bus beside the desktop's (for a program that must not see the
    // compositor's own interfaces); its address.
    QString addBus();

private:
    QProcess &startChild(const QString &program, const QStringList &arguments);
    bool waitForName(const QString &name, std::chrono::milliseconds limit);

    QTemporaryDir m_runtime;
    QString m_busAddress;
    std::vector<std::unique_ptr<QProcess>> m_children; // bus first, compositor last
    QProcess *m_compositor = nullptr;
};

// A Python helper of this folder on a headless desktop, whose report lines (one an event on its
// standard output) are collected as they come. Ended with the object.
class ReportingScript {
public:
    ReportingScript(const QProcessEnvironment &environment, const QString &script, const QStringList &arguments);
    ~ReportingScript();

    // Waits until a line for which `accept` holds has come; the newest such line, or nothing
    // (also when the script ended first).
    std::optional<QString> waitForLine(const std::function<bool(const QString &)> &accept,
                                       std::chrono::milliseconds limit);
    bool waitForLine(const QString &line, std::chrono::milliseconds limit);
    const QStringList &lines() const { return m_lines; }

private:
    QProcess m_process;
    QStringList m_lines;
    QByteArray m_partial;
};

// The GTK client (gtk_test_client.py) on a headless desktop: a full-screen window of one colour
// with a text field that has the keyboard focus. Ready once constructed.
class GtkTestClient : public ReportingScript {
public:
    // `moving`: a small square in a corner keeps changing (for benchmarks).
    GtkTestClient(const HeadlessGnome &desktop, int red, int green, int blue, bool moving = false);
};

// fake_portal.py on a bus of its own: the desktop portal's remote desktop, answering its requests
// itself (no person can answer the real one's dialog here) and serving a granted session from
// the compositor's own interfaces. Ready once constructed.
class FakePortal : public ReportingScript {
public:
    FakePortal(HeadlessGnome &desktop, bool grant);

    // The desktop's environment with the portal's bus as the session bus.
    QProcessEnvironment environment() const { return m_environment; }

private:
    FakePortal(HeadlessGnome &desktop, bool grant, const QString &portalBus);
    QProcessEnvironment m_environment;
};

} // namespace ostrel::test
