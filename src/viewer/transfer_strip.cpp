/*
 * Shows a one-row strip with an arrow icon, a label and a thin progress bar. The bar's range
 * separates its two modes, 0 to 1000 for a known fraction and 0 to 0 for a busy bar, and
 * progressPermille() reads the mode back from it. The label's tool tip keeps the full text that
 * label() returns.
 */
#include "viewer/transfer_strip.h"

#include "themes/ostrel_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>

#include <algorithm>
#include <cmath>

namespace ostrel {

TransferStrip::TransferStrip(QWidget *parent) : QWidget(parent)
{
    const OstrelThemeColors &theme = OstrelTheme::remote();
    setObjectName(QStringLiteral("transferStrip"));
    // A QWidget subclass does not paint a style sheet background by itself; this attribute makes
    // it do so.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#transferStrip { background: #13243B; border-bottom: 1px solid #22324D; }"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 4, 16, 4);
    row->setSpacing(10);

    QPixmap pixmap(40, 40);
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        QPen pen(theme.primary, 3.5);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        p.setPen(pen);
        p.drawLine(20, 28, 20, 8);
        p.drawPolyline(QPolygonF({QPointF(12, 16), QPointF(20, 8), QPointF(28, 16)}));
        p.drawLine(8, 34, 32, 34);
    }
    auto *icon = new QLabel(this);
    icon->setPixmap(pixmap.scaled(18, 18, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    row->addWidget(icon);

    m_label = new QLabel(this);
    m_label->setObjectName(QStringLiteral("transferLabel"));
    m_label->setStyleSheet(QStringLiteral("color: %1;").arg(theme.body.name()));
    m_label->setMinimumWidth(40);
    row->addWidget(m_label, 1);

    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("transferBar"));
    m_bar->setFixedSize(104, 4);
    m_bar->setTextVisible(false);
    row->addWidget(m_bar);
    // An explicit hide keeps the strip hidden when its parent is shown.
    QWidget::hide();
}

void TransferStrip::showTransfer(const std::optional<QString> &label, const std::optional<double> &progress)
{
    setVisible(label.has_value());
    if (!label)
        return;
    m_label->setToolTip(*label);
    // The label may not have been laid out yet, so at least 240 pixels are assumed: a width of 40
    // elides at 240, one of 400 at 400.
    m_label->setText(m_label->fontMetrics().elidedText(*label, Qt::ElideRight, std::max(m_label->width(), 240)));
    if (progress) {
        m_bar->setRange(0, 1000);
        // 0.5 becomes 500, and 1.7 is clamped to 1 and becomes 1000.
        m_bar->setValue(int(std::lround(std::clamp(*progress, 0.0, 1.0) * 1000)));
    } else {
        m_bar->setRange(0, 0);
    }
}

QString TransferStrip::label() const
{
    return m_label->toolTip();
}

int TransferStrip::progressPermille() const
{
    return m_bar->maximum() == 0 ? -1 : m_bar->value();
}

} // namespace ostrel
