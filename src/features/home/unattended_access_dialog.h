#pragma once
// The dialog that sets the permanent password for unattended access.

#include "features/home/overlay_dialog.h"

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace ostrel {

// Event thread only. Dismissible; "Guardar y activar" (or Enter in either input) validates and
// accepts with the trimmed password, or shows why not and stays open.
class UnattendedAccessDialog : public OverlayDialog {
    Q_OBJECT
public:
    explicit UnattendedAccessDialog(QWidget *parent);

    void submit();
    // The accepted password; none until accepted.
    const std::optional<QString> &password() const noexcept { return m_password; }

    QLineEdit *newPasswordInput() const { return m_newPassword; }
    QLineEdit *repeatedPasswordInput() const { return m_repeated; }
    QLabel *errorLabel() const { return m_error; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *cancelButton() const { return m_cancel; }

private:
    QLineEdit *m_newPassword;
    QLineEdit *m_repeated;
    QLabel *m_error;
    QPushButton *m_cancel;
    QPushButton *m_save;
    std::optional<QString> m_password;
};

} // namespace ostrel
