#include "viewer/file_transfer_dialog.h"

#include "themes/ostrel_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

QPixmap uploadPixmap(const QColor &color)
{
    QPixmap pixmap(96, 96);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(0x337CE3BC));
    p.drawEllipse(QRectF(4, 4, 88, 88));
    QPen pen(color, 7);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.drawLine(48, 64, 48, 26);
    p.drawPolyline(QPolygonF({QPointF(32, 42), QPointF(48, 26), QPointF(64, 42)}));
    p.drawLine(30, 72, 66, 72);
    return pixmap;
}

// The text on at most two lines of `width` pixels, the second cut with an ellipsis.
QString twoLines(const QString &text, const QFont &font, int width)
{
    const QFontMetrics metrics(font);
    QTextLayout layout(text, font);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    if (!first.isValid()) {
        layout.endLayout();
        return text;
    }
    first.setLineWidth(width);
    const int firstEnd = first.textStart() + first.textLength();
    layout.endLayout();
    if (firstEnd >= text.size())
        return text;
    return text.left(firstEnd) + QLatin1Char('\n') + metrics.elidedText(text.mid(firstEnd), Qt::ElideRight, width);
}

} // namespace

FileTransferDialog::FileTransferDialog(const QString &fileName, std::function<void()> onCancel, QWidget *parent)
    : QDialog(parent), m_onCancel(std::move(onCancel))
{
    const OstrelThemeColors &theme = OstrelTheme::remote();
    setObjectName(QStringLiteral("fileTransferDialog"));
    setWindowTitle(QStringLiteral("Transferencia de archivo"));
    setModal(true);
    setFixedWidth(420);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(28, 24, 28, 20);
    column->setSpacing(12);

    auto *icon = new QLabel(this);
    icon->setPixmap(uploadPixmap(theme.primary).scaled(56, 56, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    column->addWidget(icon, 0, Qt::AlignHCenter);

    auto *title = new QLabel(QStringLiteral("Transferencia de archivo"), this);
    title->setObjectName(QStringLiteral("dialogTitle"));
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);

    m_name = new QLabel(this);
    m_name->setObjectName(QStringLiteral("transferFileName"));
    m_name->setAlignment(Qt::AlignHCenter);
    m_name->setStyleSheet(QStringLiteral("color: %1;").arg(theme.body.name()));
    QFont nameFont = m_name->font();
    nameFont.setBold(true);
    m_name->setFont(nameFont);
    m_name->setText(twoLines(fileName, nameFont, 340));
    m_name->setToolTip(fileName);
    column->addWidget(m_name);

    m_bar = new QProgressBar(this);
    m_bar->setRange(0, 1000);
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(8);
    m_bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border-radius: 4px; }"
                                        "QProgressBar::chunk { background: %2; border-radius: 4px; }")
                             .arg(theme.progressTrack.name(), theme.progress.name()));
    column->addWidget(m_bar);

    m_status = new QLabel(QString::fromUtf8("Preparando envío al equipo remoto…"), this);
    m_status->setObjectName(QStringLiteral("dialogContent"));
    m_status->setAlignment(Qt::AlignHCenter);
    column->addWidget(m_status);

    auto *note = new QLabel(QStringLiteral("Destino: Descargas\\OstrelDesk del equipo remoto."), this);
    note->setObjectName(QStringLiteral("transferNote"));
    note->setAlignment(Qt::AlignHCenter);
    note->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(theme.bodySecondary.name()));
    column->addWidget(note);

    m_cancel = new QPushButton(QStringLiteral("Cancelar"), this);
    m_cancel->setObjectName(QStringLiteral("transferCancelButton"));
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        m_cancel->setEnabled(false);
        if (m_onCancel)
            m_onCancel();
    });
    column->addWidget(m_cancel, 0, Qt::AlignRight);
}

void FileTransferDialog::setProgress(double fraction)
{
    m_progress = std::clamp(fraction, 0.0, 1.0);
    m_bar->setValue(int(std::lround(m_progress * 1000)));
}

void FileTransferDialog::setStatus(const QString &text)
{
    m_status->setText(text);
}

QString FileTransferDialog::status() const
{
    return m_status->text();
}

void FileTransferDialog::finish()
{
    m_finishing = true;
    QDialog::reject();
}

void FileTransferDialog::reject()
{
    // Escape and the window's close button: the send decides when this dialog closes.
    if (m_finishing)
        QDialog::reject();
}

} // namespace ostrel
