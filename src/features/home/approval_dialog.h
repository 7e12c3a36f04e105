#pragma once
// The question shown when another device asks to see and control this screen.

#include "features/home/overlay_dialog.h"

class QPushButton;

namespace ostrel {

// Event thread only. Not dismissible: only "Rechazar" (Rejected) or "Permitir" (Accepted) end it.
// "Permitir" is disabled when this machine cannot share its screen; it is never the default
// button nor the first to take the keyboard.
class ApprovalDialog : public OverlayDialog {
    Q_OBJECT
public:
    ApprovalDialog(QWidget *parent, const QString &controllerId, bool canAllow);

    QPushButton *allowButton() const { return m_allow; }
    QPushButton *rejectButton() const { return m_reject; }

private:
    QPushButton *m_allow;
    QPushButton *m_reject;
};

} // namespace ostrel
