#pragma once
// A home screen wired to the real server, the real core (or none), a temporary store folder and
// the recording child program, for the home window's widget tests.

#include "features/home/home_page.h"

#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel::test {

inline const QString kOwnId = QStringLiteral("111222333");
inline const QString kViewerId = QStringLiteral("258036147");

// What one recorded child was started with and read.
struct RecordedChild {
    qint64 pid = 0;
    QStringList arguments;
    QStringList input;
    bool ended = false;
};

class HomeTestEnvironment {
public:
    HomeTestEnvironment();
    ~HomeTestEnvironment();

    // A shown 1280 x 760 home screen (not started) for `peerId` on the server at `port`.
    std::unique_ptr<HomePage> makePage(quint16 port, bool withCore = true, const QString &peerId = kOwnId);
    // Extra variables for the children of pages made afterwards.
    QProcessEnvironment childVariables;
    // The host-session authentication limit of pages made afterwards; the product's when unset.
    std::optional<std::chrono::milliseconds> hostAuthenticationLimit;
    // The program those pages start as their children: the recording child unless changed.
    QString childProgram = QStringLiteral(OSTRELDESK_BIN_DIR "/home_child_recorder");
    // The updater of pages made afterwards: not configured (no manifest address) unless changed,
    // so that no page reaches out to an update server of its own accord.
    // The installer's contract, as on Windows, unless a test asks for the package's.
    UpdateServiceSetup updates{.package = UpdatePackage::windowsInstaller};

    QString storeDirectory() const;
    // Every child started so far, oldest first.
    std::vector<RecordedChild> children() const;
    // The child whose first argument is `role`, when exactly one exists.
    std::optional<RecordedChild> onlyChild(const QString &role) const;

private:
    QTemporaryDir m_root;
    QByteArray m_previousAppData;
    bool m_hadAppData = false;
};

// Writes `widget` as "{name}.png" into the build tree's screenshot folder.
void saveScreenshot(QWidget &widget, const QString &name);

// Decodes an "OSTRELDESK_PASSWORDS|…" line back to its passwords (empty when malformed).
QStringList decodePasswordLine(const QString &line);
// Decodes an "OSTRELDESK_SESSION_SECRET|…" line back to the secret (empty when malformed).
QString decodeSecretLine(const QString &line);

} // namespace ostrel::test
