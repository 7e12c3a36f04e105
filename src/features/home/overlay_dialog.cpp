#include "features/home/overlay_dialog.h"

#include <QEvent>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace ostrel {

OverlayDialog::OverlayDialog(QWidget *parent, int panelWidth, bool dismissible)
    : QWidget(parent), m_panel(new QFrame(this)), m_body(new QVBoxLayout), m_dismissible(dismissible) {
    setAttribute(Qt::WA_DeleteOnClose);
    m_panel->setObjectName(QStringLiteral("dialogPanel"));
    m_panel->setFixedWidth(panelWidth);
    auto *shadow = new QGraphicsDropShadowEffect(m_panel);
    shadow->setBlurRadius(40);
    shadow->setOffset(0, 12);
    shadow->setColor(QColor(0, 0, 0, 90));
    m_panel->setGraphicsEffect(shadow);
    m_body->setContentsMargins(28, 26, 28, 22);
    m_body->setSpacing(14);
    m_panel->setLayout(m_body);

    // Centred by stretches rather than by an alignment flag: an aligned item is asked for its
    // height at the whole overlay's width, which wraps the panel's texts into fewer lines than
    // they take at the panel's own width and leaves the buttons too little height.
    auto *row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(m_panel);
    row->addStretch();
    auto *outer = new QVBoxLayout(this);
    outer->addStretch();
    outer->addLayout(row);
    outer->addStretch();
    parent->installEventFilter(this);
    setGeometry(parent->rect());
}

void OverlayDialog::setHeader(const QIcon &icon, const QString &title, const QString &text) {
    auto *iconLabel = new QLabel(m_panel);
    iconLabel->setPixmap(icon.pixmap(40, 40));
    iconLabel->setAlignment(Qt::AlignHCenter);
    auto *titleLabel = new QLabel(title, m_panel);
    titleLabel->setObjectName(QStringLiteral("dialogTitle"));
    titleLabel->setAlignment(Qt::AlignHCenter);
    titleLabel->setWordWrap(true);
    m_body->insertWidget(0, iconLabel);
    m_body->insertWidget(1, titleLabel);
    if (!text.isEmpty()) {
        auto *textLabel = new QLabel(text, m_panel);
        textLabel->setObjectName(QStringLiteral("dialogContent"));
        textLabel->setWordWrap(true);
        textLabel->setAlignment(Qt::AlignHCenter);
        m_body->insertWidget(2, textLabel);
    }
}

void OverlayDialog::open() {
    setGeometry(parentWidget()->rect());
    show();
    raise();
    // The focus proxy, where a dialog names one, is the input or button that takes the keyboard.
    setFocus();
}

void OverlayDialog::done(int result) {
    if (m_finished) return;
    m_finished = true;
    hide();
    emit finished(result);
    close();
}

bool OverlayDialog::eventFilter(QObject *watched, QEvent *event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void OverlayDialog::mousePressEvent(QMouseEvent *event) {
    // Clicks beside the panel land here; clicks on the panel are taken by its widgets.
    if (m_dismissible && !m_panel->geometry().contains(event->position().toPoint())) done(Rejected);
    event->accept();
}

void OverlayDialog::paintEvent(QPaintEvent *) {
    // The dimmed backdrop over the window's content.
    QPainter(this).fillRect(rect(), QColor(10, 20, 40, 115));
}

void OverlayDialog::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        if (m_dismissible) done(Rejected);
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace ostrel
