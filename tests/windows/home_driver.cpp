// The real home screen of the Windows program, driven line by line from standard input, so that
// a test on the Linux side can play the user at this machine: it reads the device ID and the
// temporary password that the screen shows, answers approval dialogs and sets unattended access.
// Host-session and session-window children are the real ostreldesk.exe beside this program.
//
// Out (standard output), one line each: "identity <id> <password>" once the screen is ready;
// "dialog <text>" when an approval dialog opens; "hosting <peer id>" when a session is served and
// "hosting none" when it ends;
// "unattended <protection line>" once a permanent password is saved; "grabbed <path>".
// In (standard input): "allow", "unattended <password>", "grab <path>", "quit".
#include "core/native_desktop_core.h"
#include "features/home/approval_dialog.h"
#include "features/home/home_controller.h"
#include "features/home/home_page.h"
#include "features/home/unattended_access_dialog.h"
#include "platform/stdin_line_reader.h"
#include "themes/ostrel_theme_light.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <QCoroTask>

#include <cstdio>

using namespace ostrel;

namespace {

void say(const QString &line) {
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

QString dialogText(OverlayDialog *dialog) {
    for (QLabel *label : dialog->findChildren<QLabel *>()) {
        if (label->objectName() == QLatin1String("dialogContent")) return label->text();
    }
    return {};
}

QCoro::Task<void> obey(HomePage &page, StdinLineReader &input) {
    while (auto line = co_await input.nextLine()) {
        const QString command = line->section(QLatin1Char(' '), 0, 0);
        const QString argument = line->section(QLatin1Char(' '), 1);
        if (command == QLatin1String("allow")) {
            if (auto *dialog = qobject_cast<ApprovalDialog *>(page.openDialog())) dialog->allowButton()->click();
        } else if (command == QLatin1String("unattended")) {
            page.findChild<QPushButton *>(QStringLiteral("configureUnattendedButton"))->click();
            if (auto *dialog = qobject_cast<UnattendedAccessDialog *>(page.openDialog())) {
                dialog->newPasswordInput()->setText(argument);
                dialog->repeatedPasswordInput()->setText(argument);
                dialog->saveButton()->click();
            }
        } else if (command == QLatin1String("grab")) {
            page.window()->grab().save(argument);
            say(QStringLiteral("grabbed ") + argument);
        } else if (command == QLatin1String("quit")) {
            break;
        }
    }
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    OstrelLightTheme::apply(application); // as the program's main window does
    HomeControllerSetup setup;
    setup.identityProvider = NativeCoreIdentityProvider::automatic();
    setup.desktopCore = NativeDesktopCore::tryLoad();
    setup.executablePath = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("ostreldesk.exe"));
    HomePage page(std::move(setup));
    page.setWindowTitle(QStringLiteral("OstrelDesk"));
    page.resize(1280, 760);
    page.show();
    page.start();

    HomeController &controller = page.controller();
    bool identitySaid = false;
    bool dialogSaid = false;
    std::optional<QString> hosting;
    bool unattendedSaid = false;
    const auto report = [&] {
        if (!identitySaid && !controller.identity().peerId.isEmpty()) {
            identitySaid = true;
            say(QStringLiteral("identity %1 %2").arg(controller.identity().peerId, controller.identity().temporaryPassword));
        }
        auto *approval = qobject_cast<ApprovalDialog *>(page.openDialog());
        if (approval && !dialogSaid) say(QStringLiteral("dialog ") + dialogText(approval));
        dialogSaid = approval != nullptr;
        if (controller.hostedPeerId() != hosting) {
            hosting = controller.hostedPeerId();
            say(QStringLiteral("hosting ") + hosting.value_or(QStringLiteral("none")));
        }
        if (controller.unattendedAccessOn() && !unattendedSaid && controller.secretProtection()) {
            unattendedSaid = true;
            say(QStringLiteral("unattended ") + NativeDesktopCore::protectionLine(*controller.secretProtection()));
        }
    };
    QObject::connect(&controller, &HomeController::changed, &page, report);
    // Dialogs open without a change of the controller's state: looked at a few times a second.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &page, report);
    poll.start(200);

    StdinLineReader input;
    auto obeying = obey(page, input);
    return application.exec();
}
