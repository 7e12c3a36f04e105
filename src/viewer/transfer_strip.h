#pragma once
// The strip under the session tool bar while a file moves in either direction.

#include <QWidget>

#include <optional>

class QLabel;
class QProgressBar;

namespace ostrel {

// Event thread only. Hidden while no label is set.
class TransferStrip : public QWidget {
    Q_OBJECT
public:
    explicit TransferStrip(QWidget *parent = nullptr);

    // `progress` is a fraction 0..1, or none for an indeterminate bar.
    void showTransfer(const std::optional<QString> &label, const std::optional<double> &progress);
    QString label() const;
    // The bar's value in thousandths, or -1 while indeterminate.
    int progressPermille() const;

private:
    QLabel *m_label = nullptr;
    QProgressBar *m_bar = nullptr;
};

} // namespace ostrel
