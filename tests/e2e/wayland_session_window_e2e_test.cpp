// The real `ostreldesk --session-window` as a Wayland client of headless GNOME (no X display on
// its side), typed into by the desktop's person through the compositor, controlling a real host
// on an X display of the test's own.

#include "headless_gnome.h"
#include "viewer_e2e_support.h"
#include "x_display_fixtures.h"
#include "x_test_client.h"

#include "support/coro_test.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

const QString kPassword = QStringLiteral("k7Rm2pQx");

// wayland_person.py on the desktop: its pointer and keys, as a person's.
class DesktopPerson {
public:
    explicit DesktopPerson(const HeadlessGnome &desktop)
    {
        m_process.setProcessEnvironment(desktop.environment());
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(OSTRELDESK_WAYLAND_PERSON)});
        if (!m_process.waitForStarted(10000) || !answered("ready"))
            throw std::runtime_error("the desktop's person did not start");
    }
    ~DesktopPerson()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }

    void send(const QString &command)
    {
        m_process.write(command.toUtf8() + '\n');
        if (!answered("ok"))
            throw std::runtime_error("the desktop's person did not do " + command.toStdString());
    }
    void keys(std::initializer_list<std::pair<int, bool>> strokes)
    {
        for (const auto &[code, down] : strokes)
            send(QStringLiteral("key %1 %2").arg(code).arg(down ? 1 : 0));
    }

private:
    bool answered(const char *word)
    {
        if (!spinUntil([&] { return m_process.canReadLine() || m_process.state() != QProcess::Running; }, 30s))
            return false;
        return m_process.readLine().trimmed() == word;
    }

    QProcess m_process;
};

std::vector<unsigned long> keyDowns(const InputRecorderWindow &recorder)
{
    std::vector<unsigned long> keysyms;
    for (const RecordedEvent &e : recorder.events())
        if (e.type == RecordedEvent::Type::KeyDown)
            keysyms.push_back(e.keysym);
    return keysyms;
}

TEST(WaylandSessionWindowEndToEnd, KeysTypedIntoTheWaylandWindowReachTheHost)
{
    XvfbDisplay hostDisplay(1280, 720);
    InputRecorderWindow recorder(hostDisplay.name(), 0, 0, 1280, 720);
    RendezvousServerProcess server;
    HostMainWindowDouble mainWindow(server, hostDisplay.name(), {kPassword});
    ASSERT_TRUE(spinUntil([&] { return mainWindow.registered(); }, 15s));

    HeadlessGnome desktop({QStringLiteral("1600x1000")});
    QTemporaryDir appData;
    QProcessEnvironment environment = desktop.environment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    SessionWindowProcess viewer(server.port(), environment, appData.path(), kPassword);
    DesktopPerson person(desktop);

    // Clicks in the middle of the desktop, where the window's picture is, until the host sees one:
    // the session is up and the picture has the keyboard focus.
    const bool clicked = spinUntil(
        [&] {
            person.send(QStringLiteral("move 800 520"));
            person.send(QStringLiteral("button 1"));
            person.send(QStringLiteral("button 0"));
            return recorder.waitFor(
                [](const std::vector<RecordedEvent> &events) {
                    return std::any_of(events.begin(), events.end(),
                                       [](const RecordedEvent &e) { return e.type == RecordedEvent::Type::ButtonUp; });
                },
                2s);
        },
        90s);
    ASSERT_TRUE(clicked) << viewer.lines().join(QLatin1Char('\n')).toStdString();

    // Control+Shift+1 names the 1 key, whatever Shift makes of it: the host sees Control, Shift
    // and its own 1 key, which types "!" there. Then a plain "a".
    recorder.clear();
    person.keys({{29, true}, {42, true}, {2, true}, {2, false}, {42, false}, {29, false}, {30, true}, {30, false}});
    EXPECT_TRUE(recorder.waitFor(
        [](const std::vector<RecordedEvent> &events) {
            return std::count_if(events.begin(), events.end(),
                                 [](const RecordedEvent &e) { return e.type == RecordedEvent::Type::KeyUp; }) >= 4;
        },
        15s))
        << viewer.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(keyDowns(recorder), (std::vector<unsigned long>{0xffe3, 0xffe1, '!', 'a'}));
}

} // namespace
} // namespace ostrel::test
