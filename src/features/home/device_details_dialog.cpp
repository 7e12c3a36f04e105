/*
 * Builds the form that edits a remembered device's name, group and favourite mark. The constructor
 * fills the inputs from the given entry, and the buttons, or Enter in a text field, end the dialog
 * as accepted or rejected. Nothing is written back to the entry here: details() reads the widgets'
 * current contents.
 */
#include "features/home/device_details_dialog.h"

#include "features/home/home_icons.h"
#include "themes/ostrel_theme.h"

#include <QAction>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel {

namespace {

const QColor kIconColor = QColor::fromRgba(0xFF66768C);

// An input with a leading icon and a "n/limit" counter under it.
QLineEdit *addCountedInput(QVBoxLayout *layout, QWidget *parent, const QString &label, HomeGlyph glyph,
                           const QString &hint, int limit, const QString &text) {
    auto *caption = new QLabel(label, parent);
    caption->setProperty("role", QStringLiteral("caption"));
    auto *input = new QLineEdit(parent);
    // Set before the text, so a stored value longer than the limit is cut when the form opens:
    // with a limit of 5, "Oficina" would show as "Ofici".
    input->setMaxLength(limit);
    input->setPlaceholderText(hint);
    input->addAction(homeIcon(glyph, kIconColor), QLineEdit::LeadingPosition);
    input->setText(text);
    auto *counter = new QLabel(parent);
    counter->setProperty("role", QStringLiteral("muted"));
    counter->setAlignment(Qt::AlignRight);
    auto update = [counter, input, limit] { counter->setText(QStringLiteral("%1/%2").arg(input->text().size()).arg(limit)); };
    // The counter is the connection's context object, so the lambda is disconnected when that
    // label is destroyed.
    QObject::connect(input, &QLineEdit::textChanged, counter, update);
    // The text was set before the connection existed, so the first count needs this direct call;
    // "Oficina" with a limit of 40 shows "7/40".
    update();
    layout->addWidget(caption);
    layout->addWidget(input);
    layout->addWidget(counter);
    return input;
}

} // namespace

DeviceDetailsDialog::DeviceDetailsDialog(QWidget *parent, const ConnectionHistoryEntry &entry)
    : OverlayDialog(parent, 390, true) {
    setObjectName(QStringLiteral("deviceDetailsDialog"));
    setHeader(homeIcon(HomeGlyph::devices, QColor::fromRgba(0xFF146BFF), 40), QStringLiteral("Editar equipo"));
    // The placeholder is the grouped ID, the same text the history card uses as its title when the
    // name is empty.
    m_name = addCountedInput(body(), panel(), QStringLiteral("Nombre del equipo"), HomeGlyph::monitor,
                             formatId(entry.id), kNameLimit, entry.displayName);
    m_name->setObjectName(QStringLiteral("nameInput"));
    m_group = addCountedInput(body(), panel(), QStringLiteral("Grupo"), HomeGlyph::folder,
                              QStringLiteral("Ejemplo: Oficina"), kGroupLimit, entry.group);
    m_group->setObjectName(QStringLiteral("groupInput"));
    m_favorite = new QCheckBox(QStringLiteral("Marcar como favorito"), panel());
    m_favorite->setObjectName(QStringLiteral("favoriteSwitch"));
    m_favorite->setIcon(homeIcon(HomeGlyph::star, QColor::fromRgba(0xFFF5B301)));
    m_favorite->setChecked(entry.isFavorite);
    body()->addWidget(m_favorite);

    m_cancel = new QPushButton(QStringLiteral("Cancelar"), panel());
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_cancel->setProperty("secondary", true);
    m_save = new QPushButton(QStringLiteral("Guardar"), panel());
    m_save->setObjectName(QStringLiteral("saveButton"));
    m_save->setProperty("primary", true);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_save);
    body()->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, [this] { done(Rejected); });
    connect(m_save, &QPushButton::clicked, this, [this] { done(Accepted); });
    connect(m_name, &QLineEdit::returnPressed, this, [this] { done(Accepted); });
    connect(m_group, &QLineEdit::returnPressed, this, [this] { done(Accepted); });
    // Focus given to the dialog goes to the name field, ready for typing.
    setFocusProxy(m_name);
}

// Returns the texts as typed, without trimming; an empty name or group is passed on as empty.
DeviceDetails DeviceDetailsDialog::details() const {
    return DeviceDetails{m_name->text(), m_group->text(), m_favorite->isChecked()};
}

} // namespace ostrel
