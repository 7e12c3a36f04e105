#include "features/settings/settings_page.h"

#include <QLabel>
#include <QVBoxLayout>

namespace ostrel {

SettingsPage::SettingsPage(QWidget *parent) : QFrame(parent) {
    setObjectName(QStringLiteral("settingsPage"));
    setProperty("panel", true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(8);
    auto *title = new QLabel(QStringLiteral("Actualizaciones"), this);
    title->setProperty("role", QStringLiteral("title"));
    auto *text = new QLabel(QStringLiteral("Las actualizaciones todavía no están configuradas en esta instalación."), this);
    text->setObjectName(QStringLiteral("updatesNotConfigured"));
    text->setProperty("role", QStringLiteral("muted"));
    text->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(text);
}

} // namespace ostrel
