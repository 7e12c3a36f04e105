#include "app/session_connecting_placeholder.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel {

SessionConnectingPlaceholder::SessionConnectingPlaceholder(const QString &targetId,
                                                           std::function<void()> onClose,
                                                           QWidget *parent)
    : QWidget(parent) {
    auto *title = new QLabel(QStringLiteral("Conectando con %1").arg(formatDeviceId(targetId)), this);
    title->setObjectName(QStringLiteral("connectingTitle"));
    title->setAlignment(Qt::AlignCenter);
    title->setTextFormat(Qt::PlainText);

    auto *close = new QPushButton(QStringLiteral("Cerrar ventana"), this);
    close->setObjectName(QStringLiteral("closeButton"));
    connect(close, &QPushButton::clicked, this, [onClose = std::move(onClose)] { onClose(); });

    auto *layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(title);
    layout->addWidget(close, 0, Qt::AlignHCenter);
    layout->addStretch();
}

QString SessionConnectingPlaceholder::formatDeviceId(const QString &id) {
    if (id.size() != 9) return id;
    return id.left(3) + QLatin1Char(' ') + id.mid(3, 3) + QLatin1Char(' ') + id.mid(6);
}

} // namespace ostrel
