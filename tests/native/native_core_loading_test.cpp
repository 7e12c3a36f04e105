// Loading the core through the binding, identity texts, and behaviour without an X display.
#include "native_test_support.h"

#include "base/errors.h"

#include <QRegularExpression>

#include <cstdlib>

namespace ostrel::test {
namespace {

// The version and protocol are compared exactly, so a core built with either one changed fails
// here until these literals change with it.
TEST(NativeCoreLoading, LoadsTheRealLibraryFromTheExecutableFolder)
{
    auto core = NativeDesktopCore::tryLoad();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->coreVersion(), QStringLiteral("0.13.36"));
    EXPECT_EQ(core->protocolVersion(), 2);
}

TEST(NativeCoreLoading, YieldsNoneForAMissingFileOrAMissingEntryPoint)
{
    // Two ways to fail, one result: a path with no file, and a library that is there but lacks an
    // entry point, both give a null pointer instead of an exception.
    const QString bin = QCoreApplication::applicationDirPath();
    EXPECT_EQ(NativeDesktopCore::tryLoad(QDir(bin).filePath("no_such_core.so")), nullptr);
    const QString stub = QDir(bin).filePath("libod_stub_core_missing_entry.so");
    // Without this check a stub that was never built would also yield null, and the test would
    // pass for the wrong reason.
    ASSERT_TRUE(QFileInfo::exists(stub)) << stub.toStdString();
    EXPECT_EQ(NativeDesktopCore::tryLoad(stub), nullptr);
}

TEST(NativeCoreIdentity, PeerIdHonoursANineDigitOverrideOnly)
{
    auto core = loadCore();
    ASSERT_TRUE(core);
    // An override inherited from the shell would otherwise be taken for the computed id, which the
    // rejected cases below fall back to.
    unsetenv("OSTRELDESK_PEER_ID");
    const QString computed = core->localId();
    const QRegularExpression nineDigits(QStringLiteral("^[1-9][0-9]{8}$"));
    ASSERT_TRUE(nineDigits.match(computed).hasMatch()) << computed.toStdString();
    EXPECT_EQ(core->localId(), computed) << "stable for this machine and user";

    // An override may start with zero, which a computed id never does. Eight digits, ten digits, a
    // trailing space or a letter each leave the computed id in force.
    struct Case {
        const char *value;
        QString expected;
    } cases[] = {
        {"000123456", QStringLiteral("000123456")},
        {"987654321", QStringLiteral("987654321")},
        {"12345678", computed},
        {"1234567890", computed},
        {"123456789 ", computed},
        {"12345678a", computed},
    };
    // The core was loaded before these values are set, so the cases pass only if localId() reads
    // the environment again on each call.
    for (const Case &c : cases) {
        setenv("OSTRELDESK_PEER_ID", c.value, 1);
        EXPECT_EQ(core->localId(), c.expected) << "OSTRELDESK_PEER_ID=" << c.value;
    }
    // The environment belongs to the whole process; a leftover override would reach later tests.
    unsetenv("OSTRELDESK_PEER_ID");
}

TEST(NativeCoreIdentity, TemporaryPasswordIsEightAlphabetCharactersMadeOncePerLoad)
{
    auto core = loadCore();
    ASSERT_TRUE(core);
    const QString password = core->temporaryPassword();
    // The pattern leaves out I, O, 0 and 1, which leaves 24 letters and 8 digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-HJ-NP-Z2-9]{8}$")).match(password).hasMatch())
        << password.toStdString();
    // The first core is still held here, so a second binding must report the same password rather
    // than draw a new one.
    EXPECT_EQ(loadCore()->temporaryPassword(), password);
}

TEST(NativeCoreHeadless, DisplayCallsFailWithAStatusWithoutADisplay)
{
    runOnDisplayThread("", [] {
        auto core = loadCore();
        ASSERT_TRUE(core);
        EXPECT_EQ(core->displayCount(), 0u);
        // No desktop is not a refusal: the viewer is not told that anyone declined.
        EXPECT_EQ(core->desktopAccess(), NativeDesktopCore::DesktopAccess::noDesktop);
        // Runs one call and requires an OstrelError with exactly this text. ADD_FAILURE does not
        // throw, so a call that wrongly succeeds is reported and the remaining calls still run.
        const auto expectFailure = [](auto &&call, const char *message) {
            try {
                call();
                ADD_FAILURE() << "no failure for " << message;
            } catch (const OstrelError &error) {
                EXPECT_EQ(error.message().toStdString(), message);
            }
        };
        expectFailure([&] { core->captureRgbaDisplay(0); }, "Screen capture failed with code 2");
        expectFailure([&] { core->mouseMoveDisplay(0, 1, 1); }, "Mouse move failed with code 2");
        expectFailure([&] { core->mouseClick(0); }, "Mouse click failed with code 2");
        expectFailure([&] { core->mouseButton(0, true); }, "Mouse button failed with code 2");
        expectFailure([&] { core->mouseScroll(0, 1); }, "Mouse scroll failed with code 2");
        expectFailure([&] { core->keyEvent(65, 1); }, "Keyboard event failed with code 2");
        expectFailure([&] { core->inputText(QStringLiteral("a")); },
                      "Text input failed with code 2");
        expectFailure([&] { core->minimizeAppWindow(); }, "Window minimize failed with code 2");
        expectFailure([&] { core->restoreAppWindow(); }, "Window restore failed with code 2");
        // Codecs and secrets need no display.
        const std::int64_t encoder = core->videoEncoderCreate(64, 64, 60, 1000000);
        EXPECT_NE(encoder, 0);
        core->videoEncoderDestroy(encoder);
    });
}

} // namespace
} // namespace ostrel::test
