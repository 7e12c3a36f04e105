#include "app/process_role.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(ProcessRole, TheHostSessionFlagWinsAndFlagsMatchOnlyAsWholeArguments) {
    struct Case {
        QStringList arguments;
        ProcessRole role;
    };
    const Case cases[] = {
        {{}, ProcessRole::mainWindow},
        {{"--host-session", "--session=1"}, ProcessRole::hostSession},
        {{"--session-window", "--target=123456789"}, ProcessRole::sessionWindow},
        {{"--host-session", "--session-window"}, ProcessRole::hostSession},
        {{"--session-window", "--host-session"}, ProcessRole::hostSession},
        {{"--host-session=1", "--session-window-x", "--HOST-SESSION"}, ProcessRole::mainWindow},
        {{"-host-session", " --session-window"}, ProcessRole::mainWindow},
    };
    for (const auto &c : cases)
        EXPECT_EQ(selectProcessRole(c.arguments), c.role) << c.arguments.join(' ').toStdString();
}

// A host session on a Wayland desktop runs offscreen (the compositor's going must not end it
// before the viewer hears of it); nothing else changes, and a platform asked for is kept.
TEST(HostSessionPlatform, OffscreenOnlyForAHostSessionOnAWaylandDesktop) {
    struct Case {
        QStringList arguments;
        const char *sessionType, *waylandDisplay, *display, *platform;
        const char *expected;
    };
    const Case cases[] = {
        {{"--host-session"}, "wayland", "wayland-0", "", "", "offscreen"},
        {{"--host-session"}, "wayland", "wayland-0", ":0", "", "offscreen"}, // with Xwayland
        {{"--host-session"}, "", "wayland-0", "", "", "offscreen"},
        {{"--host-session"}, "", "wayland-0", ":0", "", ""},
        {{"--host-session"}, "x11", "wayland-0", "", "", ""},
        {{"--host-session"}, "wayland", "wayland-0", "", "xcb", "xcb"},
        {{"--session-window"}, "wayland", "wayland-0", "", "", ""},
        {{}, "wayland", "wayland-0", "", "", ""},
    };
    const QByteArray names[] = {"XDG_SESSION_TYPE", "WAYLAND_DISPLAY", "DISPLAY", "QT_QPA_PLATFORM"};
    QByteArray saved[4];
    bool wasSet[4];
    for (int i = 0; i < 4; ++i) {
        wasSet[i] = qEnvironmentVariableIsSet(names[i].constData());
        saved[i] = qgetenv(names[i].constData());
    }
    for (const Case &c : cases) {
        const char *values[] = {c.sessionType, c.waylandDisplay, c.display, c.platform};
        for (int i = 0; i < 4; ++i)
            qputenv(names[i].constData(), values[i]);
        chooseHostSessionPlatform(c.arguments);
        EXPECT_EQ(qgetenv("QT_QPA_PLATFORM"), QByteArray(c.expected))
            << c.arguments.join(' ').toStdString() << " " << c.sessionType << " " << c.display;
    }
    for (int i = 0; i < 4; ++i) {
        if (wasSet[i])
            qputenv(names[i].constData(), saved[i]);
        else
            qunsetenv(names[i].constData());
    }
}

TEST(FindOption, FirstArgumentWithTheExactPrefixAndEqualsSignWins) {
    const QStringList arguments = {"--host-session",      "--session-secret=s3cret",
                                   "--session=abc",       "--host-id=123456789",
                                   "--server-port=1",     "--server-port=2",
                                   "--empty=",            "--with=equals=inside"};
    struct Case {
        const char *name;
        std::optional<QString> value;
    };
    const Case cases[] = {
        {"session", QString("abc")},           // not the value of "session-secret"
        {"session-secret", QString("s3cret")},
        {"host", std::nullopt},                // neither "--host-session" nor "--host-id=…"
        {"host-id", QString("123456789")},
        {"server-port", QString("1")},         // the first of two
        {"empty", QString("")},
        {"with", QString("equals=inside")},
        {"missing", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(findOption(arguments, c.name), c.value) << c.name;

    // Role flags take part in the search like any other argument.
    EXPECT_EQ(findOption({"--host-session=odd"}, "host-session"), QString("odd"));
}

TEST(ParsePort, DecimalPortsOnlyWithinTheTcpRange) {
    struct Case {
        const char *text;
        std::optional<quint16> port;
    };
    const Case cases[] = {
        {"21116", 21116}, {"1", 1},          {"65535", 65535}, {"+80", 80},
        {"0080", 80},     {"0", {}},         {"65536", {}},    {"-1", {}},
        {"", {}},         {"abc", {}},       {"12a", {}},      {" 80", {}},
        {"0x50", {}},     {"+", {}},         {"99999999999999999999", {}},
        {"\xd9\xa1\xd9\xa2", {}}, // Arabic-Indic digits
    };
    for (const auto &c : cases) EXPECT_EQ(parsePort(QString::fromUtf8(c.text)), c.port) << c.text;
}

TEST(WindowParameters, TitleSizeAndVisibilityFollowTheRoleFlags) {
    struct Case {
        QStringList arguments;
        const char *title;
        QPoint origin;
        QSize size;
        bool shown;
    };
    const Case cases[] = {
        {{}, "OstrelDesk", {10, 10}, {1280, 760}, true},
        {{"--session-window"}, "OstrelDesk - Sesion remota", {36, 36}, {1440, 900}, true},
        {{"--host-session"}, "OstrelDesk", {10, 10}, {1280, 760}, false},
        {{"--host-session", "--session-window"}, "OstrelDesk - Sesion remota", {36, 36}, {1440, 900}, false},
    };
    for (const auto &c : cases) {
        const auto parameters = windowParametersFor(c.arguments);
        EXPECT_EQ(parameters.title, c.title);
        EXPECT_EQ(parameters.origin, c.origin);
        EXPECT_EQ(parameters.size, c.size);
        EXPECT_EQ(parameters.shown, c.shown);
    }
}

TEST(ApplicationArguments, DropsTheProgramNameAndEmptiesArgumentsThatAreNotUtf8) {
    const char *argv[] = {"ostreldesk", "--host-session", "--session=\xc3\xb1", "--bad=\xff"};
    EXPECT_EQ(applicationArguments(4, argv),
              (QStringList{"--host-session", QString::fromUtf8("--session=ñ"), ""}));
}

} // namespace
} // namespace ostrel
