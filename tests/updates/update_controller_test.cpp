// The update controller and the settings page over a loopback HTTP server.
#include "features/settings/settings_page.h"
#include "support/coro_test.h"
#include "support/http/test_http_server.h"
#include "themes/ostrel_theme_light.h"
#include "update_test_support.h"
#include "updates/update_controller.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::HttpResponse;
using test::manifestJson;
using test::runTask;
using test::sha256Hex;
using test::spinUntil;

class UpdateControllerTest : public ::testing::Test {
protected:
    void SetUp() override { OstrelLightTheme::apply(*qApp); }

    std::unique_ptr<UpdateController> makeController(bool configured = true) {
        UpdateServiceSetup setup;
        if (configured) setup.manifestUri = server.url(QStringLiteral("/latest.json"));
        setup.downloadFolder = QDir(root.path()).filePath(QStringLiteral("updates"));
        setup.exitProgram = [this] { ++exits; };
        setup.package = UpdatePackage::windowsInstaller; // the installer's contract, as on Windows
        return std::make_unique<UpdateController>(std::move(setup));
    }
    void serveManifest(const QString &version, const QByteArray &installer, const QString &notes = {}) {
        server.route(QStringLiteral("/latest.json"),
                     {200, manifestJson({{"version", version}, {"download_url", "setup.exe"},
                                         {"sha256", sha256Hex(installer)}, {"release_notes", notes}}), {}, {}});
    }
    std::unique_ptr<SettingsPage> makePage(UpdateController &controller) {
        auto page = std::make_unique<SettingsPage>(controller);
        page->resize(700, 560);
        page->show();
        return page;
    }
    template <typename T = QLabel>
    static T *find(QWidget &page, const char *name) {
        return page.findChild<T *>(QString::fromLatin1(name));
    }
    static bool shown(QWidget &page, const char *name) { return find<QWidget>(page, name)->isVisibleTo(&page); }

    test::TestHttpServer server;
    QTemporaryDir root;
    int exits = 0;
};

TEST_F(UpdateControllerTest, WithoutAnAddressOnlyACheckFromTheButtonNotifies) {
    auto controller = makeController(false);
    auto page = makePage(*controller);
    QSignalSpy changes(controller.get(), &UpdateController::changed);
    EXPECT_FALSE(controller->isConfigured());
    runTask(controller->check(true));
    EXPECT_EQ(controller->status(), UpdateStatus::notConfigured);
    EXPECT_EQ(changes.count(), 0) << "a silent check says nothing";

    find<QPushButton>(*page, "updateButton")->click();
    ASSERT_TRUE(spinUntil([&] { return changes.count() == 1; }));
    EXPECT_EQ(find(*page, "updateStatus")->text(), QStringLiteral("Pendiente de configurar servidor"));
    EXPECT_TRUE(shown(*page, "updaterNotConfigured"));
    EXPECT_EQ(find(*page, "updaterNotConfigured")->text(),
              QStringLiteral("El actualizador ya está incluido. Se activará al configurar el dominio HTTPS de publicaciones."));
    EXPECT_TRUE(find<QPushButton>(*page, "updateButton")->isEnabled());
}

TEST_F(UpdateControllerTest, AFailedCheckKeepsTheReleaseFoundEarlierBesideTheError) {
    auto controller = makeController();
    auto page = makePage(*controller);
    EXPECT_EQ(find(*page, "updateStatus")->text(), QStringLiteral("Listo para comprobar"));
    EXPECT_FALSE(shown(*page, "updaterNotConfigured"));
    EXPECT_FALSE(shown(*page, "newVersion"));

    serveManifest(QStringLiteral("0.14.2"), "installer", QStringLiteral("Conexiones más rápidas."));
    auto checking = controller->check();
    EXPECT_EQ(find(*page, "updateStatus")->text(), QStringLiteral("Comprobando…"));
    EXPECT_FALSE(find<QPushButton>(*page, "updateButton")->isEnabled()) << "no second operation while one runs";
    runTask(std::move(checking));
    EXPECT_EQ(controller->status(), UpdateStatus::available);
    EXPECT_EQ(find(*page, "updateStatus")->text(), QStringLiteral("Actualización disponible"));
    EXPECT_TRUE(find(*page, "updateStatus")->styleSheet().contains(QStringLiteral("#146bff")));
    EXPECT_EQ(find(*page, "newVersion")->text(), QStringLiteral("0.14.2"));
    EXPECT_EQ(find(*page, "releaseNotes")->text(), QStringLiteral("Conexiones más rápidas."));
    EXPECT_EQ(find<QPushButton>(*page, "updateButton")->text(), QStringLiteral("Descargar e instalar"));
    EXPECT_EQ(SettingsPage::buttonAction(*controller), SettingsPage::ButtonAction::downloadAndInstall);

    server.route(QStringLiteral("/latest.json"), {500, "down", {}, {}});
    runTask(controller->check());
    EXPECT_EQ(controller->status(), UpdateStatus::failed);
    EXPECT_EQ(find(*page, "updateStatus")->text(), QStringLiteral("No fue posible comprobar"));
    EXPECT_TRUE(shown(*page, "newVersion")) << "the earlier release stays";
    EXPECT_EQ(find(*page, "updateError")->text(),
              QStringLiteral("El servidor respondió 500., uri = ") + server.url(QStringLiteral("/latest.json")).toString());
    EXPECT_EQ(find<QPushButton>(*page, "updateButton")->text(), QStringLiteral("Buscar actualizaciones"));

    serveManifest(QStringLiteral("0.13.36"), "installer");
    runTask(controller->check());
    EXPECT_EQ(find(*page, "updateStatus")->text(), QStringLiteral("OstrelDesk está actualizado"));
    EXPECT_FALSE(shown(*page, "updateError")) << "a new check clears the error";
    EXPECT_FALSE(shown(*page, "newVersion"));
}

TEST_F(UpdateControllerTest, DownloadShowsClimbingProgressThenStartsTheInstaller) {
    const QString record = QDir(root.path()).filePath(QStringLiteral("arguments.txt"));
    const QByteArray installer = test::recordingInstaller(record) + QByteArray(400'000, '#') + '\n';
    serveManifest(QStringLiteral("0.14.0"), installer);
    HttpResponse held{200, installer, {}, installer.size() / 2};
    server.route(QStringLiteral("/setup.exe"), held);
    auto controller = makeController();
    auto page = makePage(*controller);
    runTask(controller->check());
    QStringList texts;
    QObject::connect(controller.get(), &UpdateController::changed, page.get(), [&] {
        if (controller->status() == UpdateStatus::downloading) texts << find(*page, "downloadProgressText")->text();
    });

    find<QPushButton>(*page, "updateButton")->click();
    ASSERT_TRUE(spinUntil([&] { return controller->progress() >= 0.4; }, 30s));
    EXPECT_EQ(find(*page, "updateStatus")->text(), QStringLiteral("Descargando actualización…"));
    EXPECT_TRUE(shown(*page, "downloadProgress"));
    EXPECT_FALSE(find<QPushButton>(*page, "updateButton")->isEnabled());
    EXPECT_LT(controller->progress(), 1.0) << "half the body is held back";
    server.release();
    ASSERT_TRUE(spinUntil([&] { return exits == 1; }, 30s));
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(record); }, 30s)) << "the installer ran";

    ASSERT_GE(texts.size(), 3);
    EXPECT_EQ(texts.front(), QStringLiteral("Descargando 0%"));
    EXPECT_EQ(texts.back(), QStringLiteral("Descargando 100%"));
    const auto percent = [](const QString &text) { return text.mid(12).chopped(1).toInt(); };
    for (int i = 1; i < texts.size(); ++i) EXPECT_LE(percent(texts[i - 1]), percent(texts[i])) << texts.join(QLatin1Char(',')).toStdString();
}

TEST_F(UpdateControllerTest, ADigestMismatchIsShownInRedAndNothingIsStarted) {
    serveManifest(QStringLiteral("0.14.0"), "the installer that was published");
    server.route(QStringLiteral("/setup.exe"), {200, "#!/bin/sh\ntouch started\n", {}, {}});
    auto controller = makeController();
    auto page = makePage(*controller);
    runTask(controller->check());
    runTask(controller->downloadAndInstall());
    EXPECT_EQ(controller->status(), UpdateStatus::failed);
    EXPECT_EQ(find(*page, "updateStatus")->text(), QStringLiteral("No fue posible comprobar"));
    EXPECT_EQ(find(*page, "updateError")->text(), QStringLiteral("La actualización descargada no superó la verificación de seguridad."));
    EXPECT_TRUE(find(*page, "updateError")->styleSheet().contains(QStringLiteral("#e05252")));
    EXPECT_EQ(exits, 0);
    EXPECT_TRUE(QDir(QDir(root.path()).filePath(QStringLiteral("updates"))).entryList(QDir::Files).isEmpty());
}

TEST_F(UpdateControllerTest, DisposingDuringACheckEndsItQuietly) {
    server.route(QStringLiteral("/latest.json"), {200, manifestJson({{"version", "9.0"}}), {}, 1});
    auto controller = makeController();
    QSignalSpy changes(controller.get(), &UpdateController::changed);
    bool finished = false;
    // Named: the closure must outlive the coroutine's suspension.
    auto checkThenNote = [&]() -> QCoro::Task<void> {
        co_await controller->check();
        finished = true;
    };
    auto running = checkThenNote();
    ASSERT_TRUE(spinUntil([&] { return server.requestCount(QStringLiteral("/latest.json")) == 1; }, 30s));
    const int before = changes.count();
    controller->dispose();
    ASSERT_TRUE(spinUntil([&] { return finished; }, 30s)) << "the aborted request ends the check";
    EXPECT_EQ(changes.count(), before) << "nothing is announced after disposal";
    EXPECT_EQ(controller->status(), UpdateStatus::checking);
}

} // namespace
} // namespace ostrel
