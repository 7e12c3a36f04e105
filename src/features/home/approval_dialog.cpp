#include "features/home/approval_dialog.h"

#include "features/home/home_icons.h"
#include "themes/ostrel_theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel {

ApprovalDialog::ApprovalDialog(QWidget *parent, const QString &controllerId, bool canAllow)
    : OverlayDialog(parent, 390, false),
      m_allow(new QPushButton(homeIcon(HomeGlyph::check, Qt::white), QStringLiteral("Permitir"), panel())),
      m_reject(new QPushButton(QStringLiteral("Rechazar"), panel())) {
    setObjectName(QStringLiteral("approvalDialog"));
    setHeader(homeIcon(HomeGlyph::sharedScreen, QColor::fromRgba(0xFF146BFF), 40),
              QStringLiteral("Solicitud de acceso remoto"),
              QStringLiteral("El equipo %1 solicita ver y controlar tu pantalla.").arg(formatId(controllerId)));
    m_allow->setObjectName(QStringLiteral("allowButton"));
    m_allow->setProperty("primary", true);
    m_allow->setEnabled(canAllow);
    // Granting control of the screen takes a deliberate click (or Tab, then a key). The keyboard
    // starts on "Rechazar" and no button is a default, so keys typed while the question appears
    // can at worst refuse: Enter does nothing, Space refuses.
    m_allow->setDefault(false);
    m_allow->setAutoDefault(false);
    m_reject->setAutoDefault(false);
    m_reject->setObjectName(QStringLiteral("rejectButton"));
    m_reject->setProperty("secondary", true);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_reject);
    buttons->addWidget(m_allow);
    body()->addLayout(buttons);
    setFocusProxy(m_reject);
    connect(m_reject, &QPushButton::clicked, this, [this] { done(Rejected); });
    connect(m_allow, &QPushButton::clicked, this, [this] { done(Accepted); });
}

} // namespace ostrel
