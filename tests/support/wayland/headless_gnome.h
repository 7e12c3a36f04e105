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

// The GTK client (gtk_test_client.py) on a headless desktop: a full-screen window of one colour
// with a text field that has the keyboard focus. Its report lines are collected as they come.
class GtkTestClient {
public:
    // `moving`: a small square in a corner keeps changing (for benchmarks).
    GtkTestClient(const HeadlessGnome &desktop, int red, int green, int blue, bool moving = false);
    ~GtkTestClient();

    // Waits until a line for which `accept` holds has come; the newest such line, or nothing.
    std::optional<QString> waitForLine(const std::function<bool(const QString &)> &accept,
                                       std::chrono::milliseconds limit);
    const QStringList &lines();

private:
    QProcess m_process;
    QStringList m_lines;
    QByteArray m_partial;
};

// fake_portal.py on a bus of its own: the desktop portal's remote desktop, answering its requests
// itself (no person can answer the real one's dialog here) and serving a granted session from
// the compositor's own interfaces. Its report lines are collected as they come.
class FakePortal {
public:
    FakePortal(HeadlessGnome &desktop, bool grant);
    ~FakePortal();

    // The desktop's environment with the portal's bus as the session bus.
    QProcessEnvironment environment() const;
    bool waitForLine(const QString &line, std::chrono::milliseconds limit);
    const QStringList &lines() const { return m_lines; }

private:
    QProcessEnvironment m_environment;
    QProcess m_process;
    QStringList m_lines;
    QByteArray m_partial;
};

} // namespace ostrel::test
