#pragma once
// The modal progress dialog of a file being sent to the remote machine.

#include <QDialog>
#include <QString>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace ostrel {

// Event thread only. Cannot be dismissed by the user except through "Cancelar", which calls
// `onCancel`; the sender closes it with finish() once the send is over.
class FileTransferDialog : public QDialog {
    Q_OBJECT
public:
    FileTransferDialog(const QString &fileName, std::function<void()> onCancel, QWidget *parent = nullptr);

    // Fraction 0..1.
    void setProgress(double fraction);
    void setStatus(const QString &text);
    QString status() const;
    double progress() const noexcept { return m_progress; }
    // Closes the dialog for good (the only way it closes).
    void finish();

protected:
    void reject() override;

private:
    std::function<void()> m_onCancel;
    QLabel *m_name = nullptr;
    QProgressBar *m_bar = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_cancel = nullptr;
    double m_progress = 0;
    bool m_finishing = false;
};

} // namespace ostrel
