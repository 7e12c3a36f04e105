#include "wine_prefix.h"

#include <QDir>
#include <QFileInfo>

#include <stdexcept>

namespace ostrel::test {

QString windowsBinFolder() { return qEnvironmentVariable("OSTRELDESK_WINDOWS_BIN"); }

bool windowsBuildRequired() { return qEnvironmentVariable("OSTRELDESK_REQUIRE_WINDOWS") == QLatin1String("1"); }

WinePrefix::WinePrefix(std::string display) : m_display(std::move(display)) {
    if (!m_folder.isValid()) throw std::runtime_error("no folder for the Wine prefix");
    QProcess boot;
    boot.setProcessEnvironment(environment());
    boot.setProcessChannelMode(QProcess::MergedChannels);
    boot.start(QStringLiteral("wineboot"), {QStringLiteral("--init")});
    // A first prefix takes 10 to 20 s on this machine; far more on a loaded one.
    if (!boot.waitForFinished(300000) || boot.exitCode() != 0)
        throw std::runtime_error("wineboot failed: " + boot.readAll().toStdString());
    QProcess wait;
    wait.setProcessEnvironment(environment());
    wait.start(QStringLiteral("wineserver"), {QStringLiteral("-w")});
    wait.waitForFinished(300000);
    const QStringList users = QDir(m_folder.filePath(QStringLiteral("drive_c/users")))
                                  .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &user : users) {
        if (user != QLatin1String("Public")) m_user = user;
    }
    if (m_user.isEmpty()) throw std::runtime_error("the Wine prefix has no user profile");
}

WinePrefix::~WinePrefix() {
    QProcess stop;
    stop.setProcessEnvironment(environment());
    stop.start(QStringLiteral("wineserver"), {QStringLiteral("-k")});
    stop.waitForFinished(30000);
}

QProcessEnvironment WinePrefix::environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("WINEPREFIX"), m_folder.path());
    environment.insert(QStringLiteral("WINEARCH"), QStringLiteral("win64"));
    environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    environment.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"));
    environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(m_display));
    // The Linux side's own settings must not leak into the Windows programs.
    for (const char *name : {"QT_QPA_PLATFORM", "APPDATA", "LOCALAPPDATA", "USERPROFILE", "XDG_SESSION_TYPE",
                             "WAYLAND_DISPLAY", "QT_IM_MODULE"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

void WinePrefix::start(QProcess &process, const QString &program, const QStringList &arguments,
                       const QProcessEnvironment &extra) const {
    QProcessEnvironment environment = this->environment();
    for (const QString &key : extra.keys()) environment.insert(key, extra.value(key));
    process.setProcessEnvironment(environment);
    process.setProgram(QStringLiteral("wine"));
    process.setArguments(QStringList{QDir(windowsBinFolder()).filePath(program)} + arguments);
    process.start();
    if (!process.waitForStarted(30000)) throw std::runtime_error("wine did not start " + program.toStdString());
}

QString WinePrefix::profileFolder() const { return m_folder.filePath(QStringLiteral("drive_c/users/") + m_user); }

QString WinePrefix::windowsPath(const QString &relativeToProfile) const {
    return QStringLiteral("C:\\users\\") + m_user + QLatin1Char('\\') +
           QString(relativeToProfile).replace(QLatin1Char('/'), QLatin1Char('\\'));
}

} // namespace ostrel::test
