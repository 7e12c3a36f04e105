#pragma once
// The offer of an available update, shown once per run of the main window.

#include "features/home/overlay_dialog.h"
#include "updates/app_update_info.h"

class QPushButton;

namespace ostrel {

// Event thread only. "Actualizar ahora" accepts; "Más tarde", a click beside the panel and Escape
// reject, except for a mandatory update, whose dialog has no "Más tarde" and ignores the others.
class UpdateDialog : public OverlayDialog {
    Q_OBJECT
public:
    UpdateDialog(QWidget *parent, const AppUpdateInfo &update);

    QPushButton *installButton() const { return m_install; }
    // Null for a mandatory update.
    QPushButton *laterButton() const { return m_later; }

private:
    QPushButton *m_install;
    QPushButton *m_later = nullptr;
};

} // namespace ostrel
