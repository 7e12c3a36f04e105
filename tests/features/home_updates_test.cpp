// The home window's side of updates: the silent check at start, the one-time update dialog
// (mandatory or not) and the "Configuración" section, with screenshots of each.
#include "home_test_support.h"

#include "features/home/update_dialog.h"
#include "support/coro_test.h"
#include "support/http/test_http_server.h"
#include "support/server/rendezvous_server_process.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

QByteArray manifest(const QString &version, const QByteArray &installer, bool mandatory, const QString &notes) {
    const QJsonObject json{{"version", version},
                           {"download_url", "setup.exe"},
                           {"sha256", QString::fromLatin1(QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex())},
                           {"mandatory", mandatory},
                           {"release_notes", notes}};
    return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

// Lets pending layout requests run so that a screenshot shows the laid-out page.
void shoot(QWidget &page, const QString &name) {
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    saveScreenshot(page, name);
}

class HomeUpdates : public ::testing::Test {
protected:
    std::unique_ptr<HomePage> startPage() {
        environment.updates.manifestUri = updateServer.url(QStringLiteral("/latest.json"));
        environment.updates.exitProgram = [this] { ++exits; };
        auto page = environment.makePage(server.port());
        page->start();
        return page;
    }
    QString dialogText(OverlayDialog *dialog, const char *name) {
        auto *label = dialog->findChild<QLabel *>(QString::fromLatin1(name));
        return label ? label->text() : QString();
    }

    RendezvousServerProcess server;
    TestHttpServer updateServer;
    HomeTestEnvironment environment;
    int exits = 0;
};

TEST_F(HomeUpdates, AnAvailableUpdateIsOfferedOnceAndCanBePutOff) {
    updateServer.route(QStringLiteral("/latest.json"),
                       {200, manifest(QStringLiteral("0.14.0"), "installer", false, QStringLiteral("Transferencias más rápidas y correcciones.")), {}, {}});
    auto page = startPage();
    QSignalSpy opened(page.get(), &HomePage::dialogOpened);
    ASSERT_TRUE(spinUntil([&] { return opened.count() == 1; }, 30s));
    EXPECT_EQ(updateServer.requestCount(QStringLiteral("/latest.json")), 1) << "one silent check at start";
    auto *dialog = qobject_cast<UpdateDialog *>(page->openDialog());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialogText(dialog, "dialogTitle"), QStringLiteral("OstrelDesk 0.14.0 ya está disponible"));
    EXPECT_EQ(dialogText(dialog, "dialogContent"), QStringLiteral("Transferencias más rápidas y correcciones."));
    ASSERT_NE(dialog->laterButton(), nullptr);
    EXPECT_EQ(dialog->laterButton()->text(), QStringLiteral("Más tarde"));
    EXPECT_EQ(dialog->installButton()->text(), QStringLiteral("Actualizar ahora"));
    shoot(*page, QStringLiteral("update-dialog"));

    QTest::keyClick(dialog, Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return page->openDialog() == nullptr; }));

    // Later notifications of the same release offer nothing more.
    runTask(page->controller().updates().check());
    EXPECT_EQ(page->controller().updates().status(), UpdateStatus::available);
    spinUntil([&] { return opened.count() > 1; }, 500ms);
    EXPECT_EQ(opened.count(), 1);
    EXPECT_EQ(updateServer.requestCount(QStringLiteral("/setup.exe")), 0) << "put off: nothing downloaded";

    page->controller().setSelectedSection(3);
    auto *settings = page->findChild<QWidget *>(QStringLiteral("settingsPage"));
    ASSERT_TRUE(settings->isVisible());
    EXPECT_EQ(settings->findChild<QLabel *>(QStringLiteral("newVersion"))->text(), QStringLiteral("0.14.0"));
    shoot(*page, QStringLiteral("settings-available"));
}

TEST_F(HomeUpdates, AMandatoryUpdateStaysOnScreenUntilItIsInstalled) {
    const QString record = QDir::cleanPath(environment.storeDirectory() + QStringLiteral("/../installer-arguments.txt"));
    const QByteArray installer = "#!/bin/sh\necho \"$@\" > '" + record.toUtf8() + "'\n";
    updateServer.route(QStringLiteral("/latest.json"), {200, manifest(QStringLiteral("0.15.0"), installer, true, {}), {}, {}});
    updateServer.route(QStringLiteral("/setup.exe"), {200, installer, {}, {}});
    auto page = startPage();
    ASSERT_TRUE(spinUntil([&] { return qobject_cast<UpdateDialog *>(page->openDialog()) != nullptr; }, 30s));
    auto *dialog = qobject_cast<UpdateDialog *>(page->openDialog());
    EXPECT_EQ(dialogText(dialog, "dialogContent"), QStringLiteral("Hay una actualización disponible con mejoras para OstrelDesk."));
    EXPECT_EQ(dialog->laterButton(), nullptr);
    shoot(*page, QStringLiteral("update-dialog-mandatory"));

    QTest::keyClick(dialog, Qt::Key_Escape);
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(page->openDialog(), dialog) << "neither Escape nor a click beside it closes it";

    dialog->installButton()->click();
    ASSERT_TRUE(spinUntil([&] { return exits == 1; }, 30s));
    EXPECT_EQ(updateServer.requestCount(QStringLiteral("/setup.exe")), 1);
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(record); }, 30s)) << "the installer ran";
}

// The settings section in the states the screenshots in docs/ show.
TEST_F(HomeUpdates, SettingsSectionFollowsTheUpdaterThroughItsStates) {
    const QByteArray installer = "#!/bin/sh\n" + QByteArray(200'000, '#') + "\nexit 0\n";
    updateServer.route(QStringLiteral("/latest.json"), {200, manifest(QStringLiteral("0.13.36"), installer, false, {}), {}, {}});
    auto page = startPage();
    page->controller().setSelectedSection(3);
    auto *status = page->findChild<QLabel *>(QStringLiteral("updateStatus"));
    auto *button = page->findChild<QPushButton *>(QStringLiteral("updateButton"));
    ASSERT_TRUE(spinUntil([&] { return status->text() == QStringLiteral("OstrelDesk está actualizado"); }, 30s));
    shoot(*page, QStringLiteral("settings-up-to-date"));

    updateServer.route(QStringLiteral("/latest.json"), {404, "", {}, {}});
    button->click();
    ASSERT_TRUE(spinUntil([&] { return status->text() == QStringLiteral("No fue posible comprobar"); }, 30s));
    EXPECT_TRUE(page->findChild<QLabel *>(QStringLiteral("updateError"))->text().startsWith(QStringLiteral("El servidor respondió 404., uri = ")));
    shoot(*page, QStringLiteral("settings-failed"));

    updateServer.route(QStringLiteral("/latest.json"), {200, manifest(QStringLiteral("0.14.0"), installer, false, QStringLiteral("Correcciones.")), {}, {}});
    updateServer.route(QStringLiteral("/setup.exe"), {200, installer, {}, installer.size() * 2 / 5});
    button->click();
    ASSERT_TRUE(spinUntil([&] { return page->openDialog() != nullptr; }, 30s));
    page->openDialog()->done(OverlayDialog::Rejected);
    button->click();
    auto *progress = page->findChild<QLabel *>(QStringLiteral("downloadProgressText"));
    ASSERT_TRUE(spinUntil([&] { return progress->text() == QStringLiteral("Descargando 40%"); }, 30s));
    EXPECT_FALSE(button->isEnabled());
    shoot(*page, QStringLiteral("settings-downloading"));
    updateServer.release();
    ASSERT_TRUE(spinUntil([&] { return exits == 1; }, 30s));

    HomeTestEnvironment unconfigured;
    auto idle = unconfigured.makePage(server.port(), true, QStringLiteral("444555666"));
    idle->start();
    idle->controller().setSelectedSection(3);
    idle->findChild<QPushButton *>(QStringLiteral("updateButton"))->click();
    ASSERT_TRUE(spinUntil([&] {
        return idle->findChild<QLabel *>(QStringLiteral("updateStatus"))->text() == QStringLiteral("Pendiente de configurar servidor");
    }));
    shoot(*idle, QStringLiteral("settings-not-configured"));
}

} // namespace
} // namespace ostrel::test
