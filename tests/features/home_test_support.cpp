#include "home_test_support.h"

#include "app/host_session_config.h"
#include "core/local_identity.h"
#include "core/native_desktop_core.h"
#include "network/rendezvous_client.h"
#include "themes/ostrel_theme_light.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace ostrel::test {

HomeTestEnvironment::HomeTestEnvironment() {
    // The core keeps its per-user key under APPDATA: each test gets a user of its own.
    m_hadAppData = qEnvironmentVariableIsSet("APPDATA");
    m_previousAppData = qgetenv("APPDATA");
    qputenv("APPDATA", m_root.path().toUtf8());
    QDir(m_root.path()).mkpath(QStringLiteral("records"));
    OstrelLightTheme::apply(*qApp);
}

HomeTestEnvironment::~HomeTestEnvironment() {
    if (m_hadAppData) qputenv("APPDATA", m_previousAppData);
    else qunsetenv("APPDATA");
}

QString HomeTestEnvironment::storeDirectory() const { return QDir(m_root.path()).filePath(QStringLiteral("OstrelDesk")); }

std::unique_ptr<HomePage> HomeTestEnvironment::makePage(quint16 port, bool withCore, const QString &peerId) {
    QProcessEnvironment identityEnvironment;
    identityEnvironment.insert(QStringLiteral("OSTRELDESK_PEER_ID"), peerId);
    HomeControllerSetup setup;
    setup.identityProvider = std::make_unique<BootstrapIdentityProvider>(identityEnvironment, QStringLiteral("test-host"));
    setup.rendezvous = RendezvousClient(QStringLiteral("127.0.0.1"), port);
    if (withCore) setup.desktopCore = NativeDesktopCore::tryLoad();
    setup.storeDirectory = storeDirectory();
    setup.executablePath = childProgram;
    setup.childEnvironment = QProcessEnvironment::systemEnvironment();
    setup.childEnvironment.insert(QStringLiteral("OSTREL_RECORD_DIR"), QDir(m_root.path()).filePath(QStringLiteral("records")));
    setup.childEnvironment.insert(childVariables);
    if (hostAuthenticationLimit) setup.hostAuthenticationLimit = *hostAuthenticationLimit;
    setup.updates = updates;
    if (setup.updates.downloadFolder.isEmpty())
        setup.updates.downloadFolder = QDir(m_root.path()).filePath(QStringLiteral("updates"));
    auto page = std::make_unique<HomePage>(std::move(setup));
    page->resize(1280, 760);
    page->show();
    QApplication::setActiveWindow(page.get());
    return page;
}

std::vector<RecordedChild> HomeTestEnvironment::children() const {
    QDir records(QDir(m_root.path()).filePath(QStringLiteral("records")));
    QFileInfoList files = records.entryInfoList({QStringLiteral("*.txt")}, QDir::Files, QDir::Time | QDir::Reversed);
    std::vector<RecordedChild> result;
    for (const QFileInfo &info : files) {
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly)) continue;
        RecordedChild child;
        child.pid = info.completeBaseName().toLongLong();
        bool input = false;
        for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (line == QLatin1String("--- stdin")) input = true;
            else if (line == QLatin1String("--- end")) child.ended = true;
            else if (input) child.input << line;
            else child.arguments << line;
        }
        result.push_back(child);
    }
    return result;
}

std::optional<RecordedChild> HomeTestEnvironment::onlyChild(const QString &role) const {
    std::optional<RecordedChild> found;
    for (const auto &child : children()) {
        if (child.arguments.value(0) != role) continue;
        if (found) return std::nullopt;
        found = child;
    }
    return found;
}

void saveScreenshot(QWidget &widget, const QString &name) {
    QDir().mkpath(QStringLiteral(OSTREL_SCREENSHOT_DIR));
    widget.grab().save(QDir(QStringLiteral(OSTREL_SCREENSHOT_DIR)).filePath(name + QStringLiteral(".png")));
}

QStringList decodePasswordLine(const QString &line) {
    try {
        return decodeHostPasswordLine(line);
    } catch (const std::exception &) {
        return {};
    }
}

QString decodeSecretLine(const QString &line) {
    try {
        return decodeSessionSecretLine(line);
    } catch (const std::exception &) {
        return {};
    }
}

} // namespace ostrel::test
