/*
 * Builds the update offer: a header from the version and notes, then a row of buttons, wired so
 * that the one clicked becomes the dialog's result. The mandatory flag decides two things here:
 * whether the base dialog may be dismissed, and whether a button to postpone exists at all. Empty
 * release notes are replaced by a stock sentence.
 */
#include "features/home/update_dialog.h"

#include "features/home/home_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel {

UpdateDialog::UpdateDialog(QWidget *parent, const AppUpdateInfo &update)
    : OverlayDialog(parent, 390, !update.mandatory),
      m_install(new QPushButton(homeIcon(HomeGlyph::download, Qt::white), QStringLiteral("Actualizar ahora"), panel())) {
    setObjectName(QStringLiteral("updateDialog"));
    setHeader(homeIcon(HomeGlyph::systemUpdate, QColor::fromRgba(0xFF146BFF), 40),
              QStringLiteral("OstrelDesk %1 ya está disponible").arg(update.version),
              update.releaseNotes.isEmpty()
                  ? QStringLiteral("Hay una actualización disponible con mejoras para OstrelDesk.")
                  : update.releaseNotes);
    // Version and notes come from the manifest: shown as written, never as markup.
    for (const char *name : {"dialogTitle", "dialogContent"}) {
        // QLabel's default format guesses from the content, so notes that contain tags could be
        // rendered as rich text. A name that is not found is skipped.
        if (auto *text = panel()->findChild<QLabel *>(QString::fromLatin1(name))) text->setTextFormat(Qt::PlainText);
    }
    m_install->setObjectName(QStringLiteral("installUpdateButton"));
    m_install->setProperty("primary", true);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    // A mandatory update skips this block, so m_later keeps its null initialiser.
    if (!update.mandatory) {
        m_later = new QPushButton(QStringLiteral("Más tarde"), panel());
        m_later->setObjectName(QStringLiteral("laterButton"));
        m_later->setProperty("secondary", true);
        buttons->addWidget(m_later);
        connect(m_later, &QPushButton::clicked, this, [this] { done(Rejected); });
    }
    buttons->addWidget(m_install);
    body()->addLayout(buttons);
    setFocusProxy(m_install);
    connect(m_install, &QPushButton::clicked, this, [this] { done(Accepted); });
}

} // namespace ostrel
