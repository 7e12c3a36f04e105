#pragma once
// The dialog that edits a remembered device's name, group and favourite mark.

#include "core/connection_history_store.h"
#include "features/home/home_controller.h"
#include "features/home/overlay_dialog.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ostrel {

// Event thread only. Dismissible; "Guardar" (or Enter in either input) accepts with the texts
// exactly as entered, which the history store trims and shortens.
class DeviceDetailsDialog : public OverlayDialog {
    Q_OBJECT
public:
    static constexpr int kNameLimit = 60;
    static constexpr int kGroupLimit = 40;

    DeviceDetailsDialog(QWidget *parent, const ConnectionHistoryEntry &entry);

    DeviceDetails details() const;

    QLineEdit *nameInput() const { return m_name; }
    QLineEdit *groupInput() const { return m_group; }
    QCheckBox *favoriteSwitch() const { return m_favorite; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *cancelButton() const { return m_cancel; }

private:
    QLineEdit *m_name;
    QLineEdit *m_group;
    QCheckBox *m_favorite;
    QPushButton *m_cancel;
    QPushButton *m_save;
};

} // namespace ostrel
