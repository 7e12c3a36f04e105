// The two home dialogs on their own: validation texts, trimming, limits, cancelling.
#include "home_test_support.h"

#include "features/home/device_details_dialog.h"
#include "features/home/unattended_access_dialog.h"
#include "themes/ostrel_theme_light.h"
#include "support/coro_test.h"
#include "support/server/rendezvous_server_process.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace ostrel::test {
namespace {

// Each case gets a fresh dialog on the same window and goes through save. Length is checked after
// trimming: "  abcde  " has nine characters but only five count, so it is refused. The two inputs
// are also compared trimmed, which is why "  abcdef " and "abcdef  " match and yield "abcdef".
TEST(UnattendedAccessDialog, ValidatesTrimmedPasswords) {
    OstrelLightTheme::apply(*qApp);
    QWidget window;
    window.resize(900, 700);
    window.show();
    // hasFocus() below can only be true inside the active window, so the window is activated
    // before any dialog opens.
    QApplication::setActiveWindow(&window);
    struct Case {
        QString first;
        QString second;
        QString error; // empty: accepted
        QString accepted;
    } cases[] = {
        {QStringLiteral("abcde"), QStringLiteral("abcde"), QStringLiteral("La contraseña debe tener al menos 6 caracteres."), {}},
        {QStringLiteral("  abcde  "), QStringLiteral("  abcde  "), QStringLiteral("La contraseña debe tener al menos 6 caracteres."), {}},
        {QStringLiteral("abcdef"), QStringLiteral("abcdeg"), QStringLiteral("Las contraseñas no coinciden."), {}},
        {QStringLiteral("  abcdef "), QStringLiteral("abcdef  "), QString(), QStringLiteral("abcdef")},
    };
    for (const auto &c : cases) {
        auto *dialog = new UnattendedAccessDialog(&window);
        // The spy is attached before open(), so its count covers the dialog's whole life.
        QSignalSpy finished(dialog, &OverlayDialog::finished);
        dialog->open();
        EXPECT_TRUE(dialog->newPasswordInput()->hasFocus());
        EXPECT_EQ(dialog->newPasswordInput()->echoMode(), QLineEdit::Password);
        dialog->newPasswordInput()->setText(c.first);
        dialog->repeatedPasswordInput()->setText(c.second);
        dialog->saveButton()->click();
        if (c.error.isEmpty()) {
            ASSERT_EQ(finished.count(), 1);
            EXPECT_EQ(finished.at(0).at(0).toInt(), OverlayDialog::Accepted);
            EXPECT_EQ(dialog->password(), c.accepted);
        } else {
            // A refused save leaves the dialog open, so the cancel click further down must produce
            // the first and only finished signal.
            EXPECT_EQ(finished.count(), 0);
            EXPECT_TRUE(dialog->errorLabel()->isVisible());
            EXPECT_EQ(dialog->errorLabel()->text(), c.error);
            // Only the mismatch text starts with "Las"; both length errors start with "La ", so
            // one screenshot is taken in the whole loop.
            if (c.error.startsWith(QStringLiteral("Las"))) saveScreenshot(window, QStringLiteral("unattended_dialog"));
            dialog->cancelButton()->click();
            ASSERT_EQ(finished.count(), 1);
            EXPECT_EQ(finished.at(0).at(0).toInt(), OverlayDialog::Rejected);
            // Both inputs still hold text here, yet a cancelled dialog reports no password at all.
            EXPECT_EQ(dialog->password(), std::nullopt);
        }
    }
}

TEST(UnattendedAccessDialog, ClickBesideOrEscapeClosesWithoutResult) {
    QWidget window;
    window.resize(900, 700);
    window.show();
    auto *dialog = new UnattendedAccessDialog(&window);
    QSignalSpy finished(dialog, &OverlayDialog::finished);
    dialog->open();
    // The dialog itself receives the click, at a point close to its top left corner and away from
    // the panel with the inputs.
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), OverlayDialog::Rejected);
}

// googletest builds this fixture anew for each test, so each one has its own server process and
// store. A page made in a test body is destroyed before these members, which it depends on.
class DeviceDetailsTest : public ::testing::Test {
protected:
    RendezvousServerProcess server;
    HomeTestEnvironment environment;

    // Reads the first record from disk, bypassing the controller. A file that is absent or
    // malformed, or an empty list, gives an empty object, so a check that a key is absent also
    // needs a check that another key is present.
    QJsonObject storedRecord() {
        QFile file(QDir(environment.storeDirectory()).filePath(QStringLiteral("history.json")));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("connections")).toArray().at(0).toObject();
    }
};

TEST_F(DeviceDetailsTest, EditsAreTrimmedLimitedAndCancelChangesNothing) {
    ConnectionHistoryStore(environment.storeDirectory()).remember(QStringLiteral("123456789"), QString(), false);
    auto page = environment.makePage(server.port());
    page->start();
    ASSERT_TRUE(spinUntil([&] { return page->controller().history().size() == 1; }));
    HomeController &controller = page->controller();
    // Taken by value, so it still holds the original state when it is compared after the cancel.
    const ConnectionHistoryEntry entry = controller.history()[0];

    // Cancel after toggling the favourite switch: nothing changes.
    HomeController::launch(controller.editDevice(entry));
    // The launched task runs on its own, so the test waits for the dialog to show up.
    ASSERT_TRUE(spinUntil([&] { return page->openDialog() != nullptr; }));
    auto *dialog = qobject_cast<DeviceDetailsDialog *>(page->openDialog());
    // A device without a name offers its grouped ID as the placeholder.
    EXPECT_EQ(dialog->nameInput()->placeholderText(), QStringLiteral("123 456 789"));
    EXPECT_TRUE(dialog->nameInput()->hasFocus());
    dialog->favoriteSwitch()->click();
    dialog->cancelButton()->click();
    // No change is expected, so there is no condition to wait for; the pause gives an unwanted
    // write time to show up.
    spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(controller.history()[0], entry);

    // The inputs stop at 60 and 40 characters; the store trims what it is given.
    HomeController::launch(controller.editDevice(entry));
    // openDialog() may still return the cancelled dialog, so isFinished() is checked too;
    // otherwise the typing could go into the old one.
    ASSERT_TRUE(spinUntil([&] { return page->openDialog() != nullptr && !page->openDialog()->isFinished(); }));
    dialog = qobject_cast<DeviceDetailsDialog *>(page->openDialog());
    dialog->nameInput()->clear();
    // Of the 72 characters typed, the first 60 stay: two blanks and 58 letters. Trimming on save
    // then leaves the 58 letters expected below.
    QTest::keyClicks(dialog->nameInput(), QStringLiteral("  ") + QString(70, QLatin1Char('n')));
    EXPECT_EQ(dialog->nameInput()->text().size(), DeviceDetailsDialog::kNameLimit);
    QTest::keyClicks(dialog->groupInput(), QString(50, QLatin1Char('g')));
    EXPECT_EQ(dialog->groupInput()->text().size(), DeviceDetailsDialog::kGroupLimit);
    const auto counters = dialog->findChildren<QLabel *>();
    // The counter includes the leading blanks, so it shows the full 60 although the saved name is
    // shorter.
    EXPECT_TRUE(std::any_of(counters.begin(), counters.end(), [](QLabel *l) { return l->text() == QStringLiteral("60/60"); }));
    dialog->favoriteSwitch()->click();
    saveScreenshot(*page, QStringLiteral("device_details_dialog"));
    // Return in the group input saves, just as the button does.
    QTest::keyClick(dialog->groupInput(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return controller.history()[0].isFavorite; }));
    EXPECT_EQ(controller.history()[0].displayName, QString(58, QLatin1Char('n')));
    EXPECT_EQ(controller.history()[0].group, QString(40, QLatin1Char('g')));

    // Emptying the name drops "display_name" from the file.
    HomeController::launch(controller.editDevice(controller.history()[0]));
    ASSERT_TRUE(spinUntil([&] { return page->openDialog() != nullptr && !page->openDialog()->isFinished(); }));
    dialog = qobject_cast<DeviceDetailsDialog *>(page->openDialog());
    // Three blanks trim to nothing, which counts as an empty name.
    dialog->nameInput()->setText(QStringLiteral("   "));
    dialog->saveButton()->click();
    ASSERT_TRUE(spinUntil([&] { return controller.history()[0].displayName.isEmpty(); }));
    EXPECT_FALSE(storedRecord().contains(QStringLiteral("display_name")));
    // Proves that the record was really read, so the absent name above is not just the result of
    // an empty object.
    EXPECT_EQ(storedRecord().value(QStringLiteral("is_favorite")).toBool(), true);
}

} // namespace
} // namespace ostrel::test
