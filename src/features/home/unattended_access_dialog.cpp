/*
 * Asks for a new password twice and finishes as accepted once both entries, trimmed, agree and are
 * long enough. The save button and Return in either field lead to the same check. A failed check
 * keeps the dialog open with an error under the fields, while cancelling, Escape or a click on the
 * backdrop rejects it without storing a password.
 */
#include "features/home/unattended_access_dialog.h"

#include "features/home/home_icons.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel {

namespace {
// Compared with QString::size(), so it counts UTF-16 units. The error text in submit() spells out
// the number itself and has to change with this value.
constexpr int kMinimumLength = 6;
}

UnattendedAccessDialog::UnattendedAccessDialog(QWidget *parent)
    : OverlayDialog(parent, 390, true),
      m_newPassword(new QLineEdit(panel())),
      m_repeated(new QLineEdit(panel())),
      m_error(new QLabel(panel())),
      m_cancel(new QPushButton(QStringLiteral("Cancelar"), panel())),
      m_save(new QPushButton(QStringLiteral("Guardar y activar"), panel())) {
    setObjectName(QStringLiteral("unattendedAccessDialog"));
    setHeader(homeIcon(HomeGlyph::verifiedUser, QColor::fromRgba(0xFF146BFF), 40),
              QStringLiteral("Acceso sin confirmación"),
              QStringLiteral("Los equipos que conozcan esta contraseña podrán conectarse sin que debas "
                             "aceptar cada solicitud."));
    m_newPassword->setObjectName(QStringLiteral("newPasswordInput"));
    m_newPassword->setPlaceholderText(QStringLiteral("Nueva contraseña"));
    m_newPassword->setEchoMode(QLineEdit::Password);
    m_repeated->setObjectName(QStringLiteral("repeatedPasswordInput"));
    m_repeated->setPlaceholderText(QStringLiteral("Repite la contraseña"));
    m_repeated->setEchoMode(QLineEdit::Password);
    m_error->setObjectName(QStringLiteral("dialogError"));
    m_error->setWordWrap(true);
    // A hidden label takes no room in the layout, so the panel grows only when submit() shows an
    // error.
    m_error->hide();
    m_save->setObjectName(QStringLiteral("saveButton"));
    m_save->setProperty("primary", true);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_cancel->setProperty("secondary", true);

    body()->addWidget(m_newPassword);
    body()->addWidget(m_repeated);
    body()->addWidget(m_error);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_save);
    body()->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, [this] { done(Rejected); });
    connect(m_save, &QPushButton::clicked, this, &UnattendedAccessDialog::submit);
    connect(m_newPassword, &QLineEdit::returnPressed, this, &UnattendedAccessDialog::submit);
    connect(m_repeated, &QLineEdit::returnPressed, this, &UnattendedAccessDialog::submit);
    // open() gives focus to the dialog itself; the proxy passes it on, so typing starts in the
    // first field.
    setFocusProxy(m_newPassword);
}

void UnattendedAccessDialog::submit() {
    // Only outer spaces go: " abc123 " becomes "abc123" and passes with 6, while "abc 12" keeps
    // its inner space and also passes.
    const QString password = m_newPassword->text().trimmed();
    const QString repeated = m_repeated->text().trimmed();
    if (password.size() < kMinimumLength) {
        m_error->setText(QStringLiteral("La contraseña debe tener al menos 6 caracteres."));
    } else if (password != repeated) {
        m_error->setText(QStringLiteral("Las contraseñas no coinciden."));
    } else {
        // Stored before done(), which emits finished at once and then closes the dialog, deleting
        // it.
        m_password = password;
        done(Accepted);
        return;
    }
    m_error->show();
}

} // namespace ostrel
