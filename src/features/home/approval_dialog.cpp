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
    m_allow->setDefault(true);
    m_reject->setObjectName(QStringLiteral("rejectButton"));
    m_reject->setProperty("secondary", true);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_reject);
    buttons->addWidget(m_allow);
    body()->addLayout(buttons);
    setFocusProxy(canAllow ? m_allow : m_reject);
    connect(m_reject, &QPushButton::clicked, this, [this] { done(Rejected); });
    connect(m_allow, &QPushButton::clicked, this, [this] { done(Accepted); });
}

} // namespace ostrel
