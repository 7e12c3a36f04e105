#include "app/session_failure_screen.h"

#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace ostrel {

SessionFailureScreen::SessionFailureScreen(const QString &failureText,
                                           std::function<void()> onClose, QWidget *parent)
    : QWidget(parent),
      m_text(failureText.isEmpty() ? QStringLiteral("Configuración inválida.") : failureText) {
    auto *icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(48, 48));
    icon->setAlignment(Qt::AlignCenter);

    auto *text = new QLabel(m_text, this);
    text->setObjectName(QStringLiteral("failureText"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText); // failure texts may come from outside; never markup

    auto *close = new QPushButton(QStringLiteral("Cerrar"), this);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, [onClose = std::move(onClose)] { onClose(); });

    auto *layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(icon);
    layout->addWidget(text);
    layout->addWidget(close, 0, Qt::AlignHCenter);
    layout->addStretch();
}

QString SessionFailureScreen::shownText() const { return m_text; }

} // namespace ostrel
