/*
 * Builds the updater card once and afterwards only rewrites it from the controller. The
 * constructor creates the widgets, connects the controller's change signal to refresh and calls
 * refresh for the first state. Each refresh reads status, offered update, error and progress anew
 * and sets text and visibility on the same widgets. A click goes to press, which hands the
 * matching controller call to HomeController::launch. Both refresh and press ask buttonAction
 * whether the button may act, so the disabled look and the refused click agree.
 */
#include "features/settings/settings_page.h"

#include "features/home/home_controller.h"
#include "features/home/home_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace ostrel {

namespace {

const QColor kGrey = QColor::fromRgba(0xFF66768C);
const QColor kGreen = QColor::fromRgba(0xFF138461);
const QColor kBlue = QColor::fromRgba(0xFF146BFF);
const QColor kRed = QColor::fromRgba(0xFFE05252);

QLabel *label(const QString &text, const char *role, QWidget *parent) {
    auto *result = new QLabel(text, parent);
    if (role) result->setProperty("role", QString::fromLatin1(role));
    return result;
}

// Builds a style sheet fragment from the colour's #rrggbb name: kBlue gives "color: #146bff;
// font-weight: bold;", and kRed with bold off gives just "color: #e05252;".
QString colored(const QColor &color, bool bold = true) {
    return QStringLiteral("color: %1;%2").arg(color.name(), bold ? QStringLiteral(" font-weight: bold;") : QString());
}

// A caption on the left and its value on the right, as the card's rows read.
QWidget *row(const QString &caption, QLabel *value, QWidget *parent) {
    auto *line = new QWidget(parent);
    auto *layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label(caption, "muted", line));
    layout->addStretch();
    // The row takes over the value label, which callers create without a parent; from here it is
    // destroyed together with the row.
    value->setParent(line);
    layout->addWidget(value);
    return line;
}

} // namespace

SettingsPage::SettingsPage(UpdateController &controller, QWidget *parent)
    : QFrame(parent), m_controller(controller) {
    setObjectName(QStringLiteral("settingsPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(label(QStringLiteral("Configuración"), "headline", this));
    layout->addWidget(label(QStringLiteral("Mantén OstrelDesk protegido y siempre al día."), "muted", this));
    layout->addSpacing(14);

    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("updatesCard"));
    card->setProperty("panel", true);
    card->setMaximumWidth(640);
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(26, 24, 26, 24);
    cardLayout->setSpacing(12);
    auto *heading = new QHBoxLayout;
    heading->setSpacing(14);
    auto *square = new QFrame(card);
    square->setObjectName(QStringLiteral("headingIcon"));
    square->setFixedSize(46, 46);
    auto *squareLayout = new QVBoxLayout(square);
    squareLayout->setContentsMargins(0, 0, 0, 0);
    auto *icon = new QLabel(square);
    icon->setPixmap(homeIcon(HomeGlyph::systemUpdate, kBlue, 24).pixmap(24, 24));
    squareLayout->addWidget(icon, 0, Qt::AlignCenter);
    heading->addWidget(square);
    heading->addWidget(label(QStringLiteral("Actualizaciones de OstrelDesk"), "title", card), 1);
    cardLayout->addLayout(heading);

    auto *version = new QLabel(QString::fromLatin1(kOwnVersion));
    version->setObjectName(QStringLiteral("installedVersion"));
    version->setStyleSheet(QStringLiteral("font-weight: bold;"));
    cardLayout->addWidget(row(QStringLiteral("Versión instalada"), version, card));
    // Created without a parent because row() adopts it. The pointer is kept so that refresh can
    // rewrite the text and colour in place.
    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("updateStatus"));
    cardLayout->addWidget(row(QStringLiteral("Estado"), m_status, card));
    m_newVersion = new QLabel;
    m_newVersion->setObjectName(QStringLiteral("newVersion"));
    m_newVersion->setStyleSheet(colored(kBlue));
    // The whole row is kept, not just its value, so that the caption disappears along with the
    // version when there is no update.
    m_newVersionRow = row(QStringLiteral("Nueva versión"), m_newVersion, card);
    cardLayout->addWidget(m_newVersionRow);
    m_releaseNotes = label({}, "muted", card);
    m_releaseNotes->setObjectName(QStringLiteral("releaseNotes"));
    m_releaseNotes->setWordWrap(true);
    // Keeps the notes literal; the default format would render text that looks like HTML as rich
    // text. The error label below does the same.
    m_releaseNotes->setTextFormat(Qt::PlainText);
    cardLayout->addWidget(m_releaseNotes);
    m_error = new QLabel(card);
    m_error->setObjectName(QStringLiteral("updateError"));
    m_error->setStyleSheet(colored(kRed, false));
    m_error->setWordWrap(true);
    m_error->setTextFormat(Qt::PlainText);
    cardLayout->addWidget(m_error);

    // Bar and percentage share one container, so a single setVisible call shows or hides both.
    m_progressBox = new QWidget(card);
    auto *progressLayout = new QVBoxLayout(m_progressBox);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    progressLayout->setSpacing(4);
    m_progressBar = new QProgressBar(m_progressBox);
    m_progressBar->setObjectName(QStringLiteral("downloadProgress"));
    // Thousandths rather than percent, so the bar moves in finer steps than the whole-number text
    // beside it. The factor 1000 in refresh must match this range.
    m_progressBar->setRange(0, 1000);
    m_progressBar->setTextVisible(false);
    m_progressBar->setFixedHeight(6);
    m_progressText = label({}, "muted", m_progressBox);
    m_progressText->setObjectName(QStringLiteral("downloadProgressText"));
    progressLayout->addWidget(m_progressBar);
    progressLayout->addWidget(m_progressText);
    cardLayout->addWidget(m_progressBox);

    m_button = new QPushButton(card);
    m_button->setObjectName(QStringLiteral("updateButton"));
    m_button->setProperty("primary", true);
    m_button->setCursor(Qt::PointingHandCursor);
    cardLayout->addWidget(m_button, 0, Qt::AlignLeft);
    m_notConfigured = label(QStringLiteral("El actualizador ya está incluido. Se activará al configurar el dominio HTTPS de publicaciones."),
                            "muted", card);
    m_notConfigured->setObjectName(QStringLiteral("updaterNotConfigured"));
    m_notConfigured->setWordWrap(true);
    cardLayout->addWidget(m_notConfigured);
    layout->addWidget(card);

    connect(m_button, &QPushButton::clicked, this, &SettingsPage::press);
    connect(&m_controller, &UpdateController::changed, this, &SettingsPage::refresh);
    // The signal reports only later changes, so the present state has to be drawn once here. All
    // the widgets that refresh touches exist by now.
    refresh();
}

// No action while a check or download runs, which keeps a second one from being started by the
// button. Idle, not configured, up to date and failed all fall to the default and offer a check,
// so a failed attempt can be repeated.
std::optional<SettingsPage::ButtonAction> SettingsPage::buttonAction(const UpdateController &controller) {
    switch (controller.status()) {
    case UpdateStatus::checking:
    case UpdateStatus::downloading:
        return std::nullopt;
    case UpdateStatus::available:
        return ButtonAction::downloadAndInstall;
    default:
        return ButtonAction::check;
    }
}

// The switch has no default, which lets a compiler warn when a new status lacks its text. A value
// outside the listed ones yields an empty string.
QString SettingsPage::statusText(UpdateStatus status) {
    switch (status) {
    case UpdateStatus::idle: return QStringLiteral("Listo para comprobar");
    case UpdateStatus::notConfigured: return QStringLiteral("Pendiente de configurar servidor");
    case UpdateStatus::checking: return QStringLiteral("Comprobando…");
    case UpdateStatus::upToDate: return QStringLiteral("OstrelDesk está actualizado");
    case UpdateStatus::available: return QStringLiteral("Actualización disponible");
    case UpdateStatus::downloading: return QStringLiteral("Descargando actualización…");
    case UpdateStatus::failed: return QStringLiteral("No fue posible comprobar");
    }
    return {};
}

QColor SettingsPage::statusColor(UpdateStatus status) {
    switch (status) {
    case UpdateStatus::upToDate: return kGreen;
    case UpdateStatus::available: return kBlue;
    case UpdateStatus::failed: return kRed;
    // Covers idle, not configured, checking and downloading: states with no outcome to highlight.
    default: return kGrey;
    }
}

QString SettingsPage::progressText(double fraction) {
    // A fraction of 0.426 becomes 42.6 and rounds to "Descargando 43%". The last percent sign is
    // literal, since arg() replaces only the numbered marker.
    return QStringLiteral("Descargando %1%").arg(std::lround(fraction * 100));
}

void SettingsPage::refresh() {
    const UpdateStatus status = m_controller.status();
    m_status->setText(statusText(status));
    m_status->setStyleSheet(colored(statusColor(status)));
    const auto &available = m_controller.availableUpdate();
    // Visibility follows the stored update and not the status, so the row stays for as long as the
    // controller holds an update, whatever else it is doing.
    m_newVersionRow->setVisible(available.has_value());
    m_newVersion->setText(available ? available->version : QString());
    m_releaseNotes->setVisible(available && !available->releaseNotes.isEmpty());
    m_releaseNotes->setText(available ? available->releaseNotes : QString());
    const auto &error = m_controller.errorText();
    m_error->setVisible(error.has_value());
    m_error->setText(error.value_or(QString()));
    const bool downloading = status == UpdateStatus::downloading;
    m_progressBox->setVisible(downloading);
    // Set even while the box is hidden, so the bar is already right when it appears. A progress of
    // 0.426 gives 426 of 1000.
    m_progressBar->setValue(int(std::lround(m_controller.progress() * 1000)));
    m_progressText->setText(progressText(m_controller.progress()));
    const bool install = status == UpdateStatus::available;
    m_button->setText(install ? QStringLiteral("Descargar e instalar") : QStringLiteral("Buscar actualizaciones"));
    m_button->setIcon(homeIcon(install ? HomeGlyph::download : HomeGlyph::refresh, Qt::white));
    // Text and icon come from the status, but enabling comes from buttonAction. While checking or
    // downloading, the button therefore shows the search caption and is disabled.
    m_button->setEnabled(buttonAction(m_controller).has_value());
    m_notConfigured->setVisible(!m_controller.isConfigured());
}

void SettingsPage::press() {
    // The action is worked out again at the click, from the controller's state at that moment and
    // not from the caption last drawn; without an action the click does nothing.
    const auto action = buttonAction(m_controller);
    if (!action) return;
    if (*action == ButtonAction::downloadAndInstall)
        HomeController::launch(m_controller.downloadAndInstall());
    else
        HomeController::launch(m_controller.check(false));
}

} // namespace ostrel
