// Typing through the real session window into a real shell on the host, across keyboard layouts:
// xterm running bash on display A (the host's screen, served by real host-session processes), the
// real session window on display B, and xdotool typing on B as a user with B's layout types. What
// the shell wrote to a file is what arrived.
#include "viewer_e2e_support.h"

#include "support/coro_test.h"
#include "support/display/x_display_fixtures.h"
#include "support/display/x_test_client.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/keysym.h>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

const QString kPassword = QStringLiteral("secreto1");
const QSize kDisplayA(1280, 800);
const QSize kDisplayB(1600, 1000);

// Every printable ASCII character.
std::string printableAscii()
{
    std::string text;
    for (char c = 0x20; c < 0x7f; ++c)
        text += c;
    return text;
}

// bash in an xterm on the host's display. Each prompt appends the status of the command before it
// to a file, so the test knows when the shell is ready and how its last command ended.
class HostTerminal {
public:
    HostTerminal(const std::string &display, const QString &folder) : m_prompts(folder + QStringLiteral("/prompts"))
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        environment.insert(QStringLiteral("HOME"), folder);
        environment.insert(QStringLiteral("HISTFILE"), QStringLiteral("/dev/null"));
        environment.insert(QStringLiteral("PS1"), QStringLiteral("$ "));
        environment.insert(QStringLiteral("PROMPT_COMMAND"), QStringLiteral("echo $? >> ") + m_prompts);
        m_process.setProcessEnvironment(environment);
        m_process.setProgram(QStringLiteral("xterm"));
        m_process.setArguments({QStringLiteral("-u8"), QStringLiteral("+sb"), QStringLiteral("-geometry"),
                                QStringLiteral("100x30+0+0"), QStringLiteral("-e"), QStringLiteral("bash"),
                                QStringLiteral("--norc"), QStringLiteral("--noprofile"), QStringLiteral("-i")});
        m_process.start();
        if (!m_process.waitForStarted(10000))
            throw std::runtime_error("xterm did not start (scripts/install-deps installs it)");
    }
    ~HostTerminal()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    // The statuses the prompts recorded, oldest first.
    QStringList statuses() const
    {
        QFile file(m_prompts);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QString m_prompts;
    QProcess m_process;
};

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Whether a process runs with exactly this command line (arguments joined by NUL).
bool processRuns(const QByteArray &commandLine)
{
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        entry.toInt(&number);
        if (number && readFile(QStringLiteral("/proc/") + entry + QStringLiteral("/cmdline")) == commandLine)
            return true;
    }
    return false;
}

struct LayoutCase {
    const char *host;
    const char *viewer;
    // The viewer's own letters, typed after every printable ASCII character.
    const char *letters;
};

std::ostream &operator<<(std::ostream &out, const LayoutCase &c)
{
    return out << "viewer " << c.viewer << ", host " << c.host;
}

class TypingThroughLayouts : public ::testing::TestWithParam<LayoutCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_viewerAppData.isValid());
        ASSERT_TRUE(m_shellFolder.isValid());
        displayA.runClient({"setxkbmap", GetParam().host});
        displayB.runClient({"setxkbmap", GetParam().viewer});
        server = std::make_unique<RendezvousServerProcess>();
        mainWindow = std::make_unique<HostMainWindowDouble>(*server, displayA.name(), QStringList{kPassword});
    }

    // Types on the viewer's display as its user would, in the viewer's layout.
    void typeOnViewer(const std::string &text)
    {
        displayB.runClient({"env", "LC_ALL=C.UTF-8", "xdotool", "type", "--delay", "20", text});
    }
    // xdotool key names ("Return", "ctrl+c"), one after the other.
    void keyOnViewer(std::initializer_list<std::string> keys)
    {
        std::vector<std::string> argv{"xdotool", "key", "--delay", "20"};
        argv.insert(argv.end(), keys);
        displayB.runClient(argv);
    }

    XvfbDisplay displayA{kDisplayA.width(), kDisplayA.height()};
    XvfbDisplay displayB{kDisplayB.width(), kDisplayB.height()};
    std::unique_ptr<RendezvousServerProcess> server;
    std::unique_ptr<HostMainWindowDouble> mainWindow;
    QTemporaryDir m_viewerAppData;
    QTemporaryDir m_shellFolder;
};

TEST_P(TypingThroughLayouts, EveryCharacterArrivesAsTypedAndShortcutsStayShortcuts)
{
    const LayoutCase layouts = GetParam();
    HostTerminal terminal(displayA.name(), m_shellFolder.path());
    ASSERT_TRUE(spinUntil([&] { return !terminal.statuses().isEmpty(); }, 30s)) << "bash never showed its prompt";

    SessionWindowProcess viewer(server->port(), displayB.name(), m_viewerAppData.path(), kPassword);
    // The terminal's small text loses detail in the scaled picture; 24 dB tells the host's screen
    // from the spinner and from a black picture all the same.
    double best = 0;
    ASSERT_TRUE(spinUntil(
        [&] {
            best = std::max(best, pictureMatch(grabDisplay(displayB.name()), grabDisplay(displayA.name())));
            return best >= 24.0;
        },
        30s))
        << "best match " << best << " dB\n" << viewer.lines().join('\n').toStdString();
    const QRect picture = findRemotePicture(grabDisplay(displayB.name()), kDisplayA);
    ASSERT_FALSE(picture.isEmpty());
    // A click on the terminal's place in the picture gives the session window the keyboard and
    // puts the host's pointer (and with it the host's keyboard focus) on the terminal.
    inputOnDisplay(displayB.name(), [&](NativeDesktopCore &core) {
        moveOnDisplay(core, picture.topLeft() + QPoint(picture.width() / 5, picture.height() / 5), kDisplayB);
        core.mouseButton(0, true);
        core.mouseButton(0, false);
    });

    // The shell command itself is typed through the session: "/" and ">" need Shift on most of
    // these layouts.
    const QString typed = m_shellFolder.path() + QStringLiteral("/typed.txt");
    typeOnViewer("cat > " + typed.toStdString());
    keyOnViewer({"Return"});
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(typed); }, 30s))
        << "the shell did not run the typed command; the host's screen is in "
        << (grabDisplay(displayA.name()).save(screenshotFolder() + QStringLiteral("/layouts-host.png")) ? "" : "no ")
        << "layouts-host.png";

    const std::string line = printableAscii() + layouts.letters;
    typeOnViewer(line);
    keyOnViewer({"Return"});
    EXPECT_TRUE(spinUntil([&] { return readFile(typed).endsWith('\n'); }, 30s));
    EXPECT_EQ(readFile(typed).toStdString(), line + "\n");

    // With Caps Lock on, letters arrive in the case the viewer's user sees (Shift lowers it).
    keyOnViewer({"Caps_Lock"});
    keyOnViewer({"a", "b", "c", "shift+d"});
    keyOnViewer({"Caps_Lock"});
    keyOnViewer({"e", "Return"});
    EXPECT_TRUE(spinUntil([&] { return readFile(typed).count('\n') >= 2; }, 30s));
    EXPECT_EQ(readFile(typed).toStdString(), line + "\nABCde\n");
    keyOnViewer({"ctrl+d"});
    ASSERT_TRUE(spinUntil([&] { return terminal.statuses().size() >= 2; }, 30s));

    // Control+C interrupts a running program: its status is that of SIGINT.
    typeOnViewer("sleep 61");
    keyOnViewer({"Return"});
    ASSERT_TRUE(spinUntil([] { return processRuns(QByteArrayLiteral("sleep\0" "61\0")); }, 30s));
    keyOnViewer({"ctrl+c"});
    EXPECT_TRUE(spinUntil([&] { return terminal.statuses().size() >= 3; }, 30s));
    EXPECT_EQ(terminal.statuses().value(2), QStringLiteral("130"));

    // Alt+F4 reaches a client that grabbed it on the root window, as a window manager does.
    KeyGrab windowManager(displayA.name(), XK_F4, Mod1Mask);
    keyOnViewer({"alt+F4"});
    EXPECT_TRUE(spinUntil([&] { return windowManager.pressed(); }, 30s));
}

INSTANTIATE_TEST_SUITE_P(, TypingThroughLayouts,
                         ::testing::Values(LayoutCase{"us", "us", ""}, LayoutCase{"us", "es", "ñÑçÇ€"},
                                           LayoutCase{"us", "de", "äöüÄÖÜß€"}, LayoutCase{"us", "fr", "éèàùç€"},
                                           LayoutCase{"es", "us", ""}),
                         [](const ::testing::TestParamInfo<LayoutCase> &info) {
                             return std::string(info.param.viewer) + "_viewer_on_" + info.param.host + "_host";
                         });

} // namespace
} // namespace ostrel::test
