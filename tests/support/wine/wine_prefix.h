#pragma once
// Windows programs of the cross build under Wine, for tests on the Linux side that meet them: a
// private Wine prefix made for the test (and removed after it) whose programs show on a given X
// display. Event thread only.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <string>

namespace ostrel::test {

// The Windows build's program folder (OSTRELDESK_WINDOWS_BIN): empty when no Windows build was
// named. scripts/test names it, and sets OSTRELDESK_REQUIRE_WINDOWS so that a missing build fails
// the tests instead of skipping them.
QString windowsBinFolder();
bool windowsBuildRequired();

class WinePrefix {
public:
    // Creates the prefix (wineboot) with its windows on `display`; throws when Wine cannot.
    explicit WinePrefix(std::string display);
    ~WinePrefix();
    WinePrefix(const WinePrefix &) = delete;
    WinePrefix &operator=(const WinePrefix &) = delete;

    // The environment a program of this prefix runs in; `extra` entries are added to it.
    QProcessEnvironment environment() const;
    // Starts `program` (a name in windowsBinFolder(), such as "ostreldesk.exe") with `arguments`.
    void start(QProcess &process, const QString &program, const QStringList &arguments,
               const QProcessEnvironment &extra = {}) const;

    // The Windows user's profile folder as a Linux path (drive_c/users/<name>), and a path below
    // it written the Windows way ("C:\users\<name>\...").
    QString profileFolder() const;
    QString windowsPath(const QString &relativeToProfile) const;
    QString appDataFolder() const { return profileFolder() + QStringLiteral("/AppData/Roaming"); }
    QString localAppDataFolder() const { return profileFolder() + QStringLiteral("/AppData/Local"); }
    // The prefix itself (WINEPREFIX of its programs).
    QString folder() const { return m_folder.path(); }

private:
    std::string m_display;
    QTemporaryDir m_folder;
    QString m_user;
};

} // namespace ostrel::test
