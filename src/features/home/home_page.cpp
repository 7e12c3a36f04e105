/*
 * Builds the main page once and afterwards keeps it in step with a HomeController. Control runs in
 * a circle: widgets pass the user's actions to the controller, its changed signal calls refresh,
 * and refresh copies the whole state back into the widgets. The build functions therefore leave
 * changing texts empty, and the constructor ends with a first refresh. Questions to the user are
 * coroutines that open a dialog and resume with its result through answerOf. The controller is
 * created before the widgets that read it and destroyed before them.
 */
#include "features/home/home_page.h"

#include "base/async.h"
#include "core/device_preview_store.h"
#include "core/native_desktop_core.h"
#include "features/home/approval_dialog.h"
#include "features/home/connection_history_card.h"
#include "features/home/device_details_dialog.h"
#include "features/home/home_icons.h"
#include "features/home/unattended_access_dialog.h"
#include "features/home/update_dialog.h"
#include "features/settings/settings_page.h"
#include "themes/ostrel_theme.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QValidator>

#include <algorithm>

// The branding resources live in a static library, so they are registered explicitly.
static void registerBrandingResources() { Q_INIT_RESOURCE(branding); }

namespace ostrel {

namespace {

// The values are written as alpha, red, green, blue; fromRgba takes the leading FF as full
// opacity.
const QColor kAccent = QColor::fromRgba(0xFF146BFF);
const QColor kMuted = QColor::fromRgba(0xFF66768C);
const QColor kGreen = QColor::fromRgba(0xFF138461);

// A row whose children stand side by side from a given width of its own, else one above the other.
class ResponsiveRow : public QWidget {
public:
    // The row starts stacked; the first resize event picks the arrangement for the real width.
    ResponsiveRow(int threshold, int spacing, QWidget *parent)
        : QWidget(parent), m_threshold(threshold), m_layout(new QBoxLayout(QBoxLayout::TopToBottom, this)) {
        m_layout->setContentsMargins(0, 0, 0, 0);
        m_layout->setSpacing(spacing);
        // The row may shrink to what its children need one above the other; it switches to that
        // arrangement itself below the threshold.
        m_layout->setSizeConstraint(QLayout::SetNoConstraint);
    }
    // Hides QWidget::layout() to return the box layout under its own type, which callers need to
    // add children with a stretch factor.
    QBoxLayout *layout() const { return m_layout; }
    // The width is that of the widest child, even while the children stand side by side. Two
    // children needing 200 and 300 give 300 and not their sum; with the sum as minimum, a parent
    // might not make the row narrow enough to stack.
    QSize minimumSizeHint() const override {
        int width = 0;
        for (int i = 0; i < m_layout->count(); ++i) width = std::max(width, m_layout->itemAt(i)->minimumSize().width());
        return {width, m_layout->minimumSize().height()};
    }
    bool hasHeightForWidth() const override { return m_layout->hasHeightForWidth(); }
    // Measured in the direction the layout has at this moment, which resizeEvent may change for
    // the new width.
    int heightForWidth(int width) const override { return m_layout->totalHeightForWidth(width); }
    bool sideBySide() const { return m_layout->direction() == QBoxLayout::LeftToRight; }

protected:
    // The threshold is inclusive: a row exactly that wide stands side by side. Only the row's own
    // width counts, not the window's.
    void resizeEvent(QResizeEvent *event) override {
        const auto direction = event->size().width() >= m_threshold ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
        if (m_layout->direction() != direction) m_layout->setDirection(direction);
        QWidget::resizeEvent(event);
    }

private:
    int m_threshold;
    // Belongs to the widget, which was given as its parent, so it is not deleted here.
    QBoxLayout *m_layout;
};

// The remote ID input: digits only, nine at most. Everything else is dropped rather than refused,
// so that pasting the grouped form this program shows ("123 456 789") keeps its nine digits; a
// text that would leave more than nine digits is refused whole.
class DeviceIdValidator : public QValidator {
public:
    using QValidator::QValidator;
    // Rewrites both arguments, and the line edit takes over the result. "123 456 789" with the
    // cursor at 11 becomes "123456789" with the cursor at 9.
    State validate(QString &input, int &position) const override {
        QString digits;
        int digitsBeforeCursor = 0;
        for (int index = 0; index < input.size(); ++index) {
            const QChar c = input.at(index);
            // Compared with the ASCII digits, because QChar::isDigit would also let through the
            // digits of other scripts.
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) continue;
            digits.append(c);
            // The new cursor position is the number of digits kept to its left, so characters
            // dropped before it do not push it to the right: "12a3" with the cursor after the "a"
            // becomes "123" with the cursor at 2.
            if (index < position) ++digitsBeforeCursor;
        }
        // Tested before the arguments are written, so a refused text leaves them as they came.
        if (digits.size() > 9) return Invalid;
        input = digits;
        position = digitsBeforeCursor;
        // Short and even empty texts are Acceptable too, not Intermediate: QLineEdit emits
        // returnPressed only for acceptable input, and Enter is wired to the connection attempt.
        // Whether the ID is complete is not decided here.
        return Acceptable;
    }
};

// History cards flowing left to right and wrapping, 16 apart both ways; each card a third of the
// width less the gaps, between 236 and 340 wide, at the card's aspect ratio.
class CardFlow : public QWidget {
public:
    static constexpr int kGap = 16;
    explicit CardFlow(QWidget *parent) : QWidget(parent) {}
    // The cards in their order; the flow places them but does not own them.
    void setCards(std::vector<QWidget *> cards) {
        // The cards are placed again even when their number is unchanged, since their order may
        // differ. The height at a given width depends on the number alone, so the parent layout is
        // told only when that changes.
        const bool countChanged = cards.size() != m_cards.size();
        m_cards = std::move(cards);
        place(width());
        if (countChanged) updateGeometry();
    }

    // Three cards and two gaps fill the width where the limits allow. 900 gives (900 - 32) / 3 =
    // 289; 700 would give 222 and is raised to 236, after which fewer cards fit in a row.
    // heightForWidth and place both use this size and must keep doing so.
    QSize cardSize(int available) const {
        const int width = std::clamp((available - 2 * kGap) / 3, 236, 340);
        return {width, int(std::lround(width / ConnectionHistoryCard::kAspectRatio))};
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int available) const override {
        // Without this the formula below would give minus one gap for zero rows.
        if (m_cards.empty()) return 0;
        const QSize card = cardSize(available);
        // n cards need only n - 1 gaps, so one gap is added to the width before dividing. At 700
        // with cards of 236 this is 716 / 252 = 2. A flow narrower than one card still gets one
        // per row, which also keeps the next division from dividing by zero.
        const int perRow = std::max(1, (available + kGap) / (card.width() + kGap));
        // Rounds up, so a partly filled last row counts: 7 cards at 2 per row make 4 rows.
        const int rows = int((m_cards.size() + perRow - 1) / perRow);
        return rows * card.height() + (rows - 1) * kGap;
    }
    // The preferred width is three cards at their narrowest with two gaps, 740 in all.
    QSize sizeHint() const override { return {3 * 236 + 2 * kGap, heightForWidth(3 * 236 + 2 * kGap)}; }
    // No height is claimed here; place sets the needed one as an explicit minimum, which takes
    // precedence over this hint.
    QSize minimumSizeHint() const override { return {236, 0}; }

protected:
    void resizeEvent(QResizeEvent *event) override { place(event->size().width()); }

private:
    // Walks the cards in order and starts a new row when the next one would pass the right edge.
    // At 700 the second card ends at 488 and the third would end at 740, so it wraps, which agrees
    // with the two per row that heightForWidth counts.
    void place(int available) {
        const QSize card = cardSize(available);
        int x = 0;
        int y = 0;
        for (QWidget *widget : m_cards) {
            // The test for x > 0 keeps a card that is wider than the flow in its row; otherwise
            // the first row would stay empty.
            if (x > 0 && x + card.width() > available) {
                x = 0;
                y += card.height() + kGap;
            }
            widget->setGeometry(QRect(QPoint(x, y), card));
            x += card.width() + kGap;
        }
        // The height follows from the width, so it is fixed as a minimum to keep the surrounding
        // column from squeezing the rows. The comparison leaves the geometry alone when nothing
        // has changed.
        const int needed = heightForWidth(available);
        if (minimumHeight() != needed) setMinimumHeight(needed);
    }

    // Borrowed pointers in display order. They must be replaced through setCards before one of the
    // cards is deleted, because the next resize uses them.
    std::vector<QWidget *> m_cards;
};

// The role is stored as a dynamic property that style sheet rules can select by. With a null role
// the property is not set at all.
QLabel *label(const QString &text, const char *role, QWidget *parent) {
    auto *result = new QLabel(text, parent);
    if (role) result->setProperty("role", QString::fromLatin1(role));
    return result;
}

// The parent may be null; the layout that later receives the frame then gives it one.
QFrame *panel(QWidget *parent) {
    auto *frame = new QFrame(parent);
    frame->setProperty("panel", true);
    return frame;
}

QFrame *divider(QWidget *parent) {
    auto *line = new QFrame(parent);
    line->setProperty("divider", true);
    line->setFixedHeight(1);
    return line;
}

// The pixmap is painted once in the given colour. An icon whose colour follows the state needs a
// new pixmap, as refresh does for the shield.
QLabel *iconLabel(HomeGlyph glyph, const QColor &color, int size, QWidget *parent) {
    auto *result = new QLabel(parent);
    result->setPixmap(homeIcon(glyph, color, size).pixmap(size, size));
    result->setFixedSize(size, size);
    return result;
}

// An icon in a tinted square, a title and a one-line description.
QWidget *cardHeading(HomeGlyph glyph, const QString &title, const QString &description, QWidget *parent) {
    auto *heading = new QWidget(parent);
    auto *row = new QHBoxLayout(heading);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    auto *square = new QFrame(heading);
    square->setObjectName(QStringLiteral("headingIcon"));
    square->setFixedSize(46, 46);
    auto *squareLayout = new QVBoxLayout(square);
    squareLayout->setContentsMargins(0, 0, 0, 0);
    squareLayout->addWidget(iconLabel(glyph, kAccent, 24, square), 0, Qt::AlignCenter);
    // Has no parent yet; addLayout below hands it to the row, while its labels already belong to
    // the heading.
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(label(title, "title", heading));
    auto *descriptionLabel = label(description, "muted", heading);
    descriptionLabel->setWordWrap(true);
    texts->addWidget(descriptionLabel);
    // Aligned to the top so that the square stays beside the title when the description wraps onto
    // more lines.
    row->addWidget(square, 0, Qt::AlignTop);
    row->addLayout(texts, 1);
    return heading;
}

QToolButton *iconButton(HomeGlyph glyph, const QString &tip, QWidget *parent) {
    auto *button = new QToolButton(parent);
    button->setProperty("iconButton", true);
    button->setIcon(homeIcon(glyph, kAccent));
    button->setToolTip(tip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Scaled to twice the asked size and marked with ratio 2, so it takes up the asked size but stays
// sharp on dense screens: 178 x 48 allows up to 356 x 96 pixels. The aspect ratio is kept, so one
// side may come out shorter. The branding resources must be registered before the first call.
QPixmap branding(const QString &name, QSize size) {
    QPixmap pixmap(QStringLiteral(":/assets/branding/") + name);
    const qreal ratio = 2.0;
    pixmap = pixmap.scaled(size * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

// Painted at 24 pixels and marked with ratio 2 below, so the icon is 12 units wide and its dot 7.
QIcon dotIcon(const QColor &color) {
    QPixmap pixmap(24, 24);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QPointF(12, 12), 7, 7);
    painter.end();
    pixmap.setDevicePixelRatio(2);
    // The chip is disabled while not tappable, but its dot keeps the status colour.
    QIcon icon;
    icon.addPixmap(pixmap, QIcon::Normal);
    icon.addPixmap(pixmap, QIcon::Disabled);
    return icon;
}

} // namespace

// The order matters. Resources are registered before the rail and top bar load their pictures, the
// controller exists before the builders read its identity, and the first refresh comes last
// because it touches the widgets made in all the steps before it.
HomePage::HomePage(HomeControllerSetup setup, QWidget *parent) : QWidget(parent) {
    registerBrandingResources();
    setObjectName(QStringLiteral("homePage"));
    // A QWidget subclass does not paint a background from a style sheet unless this attribute is
    // set.
    setAttribute(Qt::WA_StyledBackground);
    m_controller = std::make_unique<HomeController>(std::move(setup), *this);

    auto *root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(buildRail());

    auto *right = new QWidget(this);
    auto *rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->setSpacing(0);
    rightLayout->addWidget(buildTopBar());

    m_scroll = new QScrollArea(right);
    // The content takes the viewport's width, and that is how the responsive rows and the card
    // flow learn how much room they have. They stack or wrap instead of scrolling sideways, so the
    // horizontal bar is off.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Created without a parent because setWidget below makes the scroll area its owner.
    auto *scrolled = new QWidget;
    scrolled->setObjectName(QStringLiteral("homeContent"));
    auto *centre = new QHBoxLayout(scrolled);
    centre->setContentsMargins(28, 28, 28, 28);
    auto *column = new QWidget(scrolled);
    // On a wide page the column stops growing here and stands in the middle of the spare room.
    column->setMaximumWidth(kContentMaximumWidth);
    auto *columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    m_dashboard = buildDashboard();
    m_dashboard->setParent(column);
    m_historySection = new QWidget(column);
    m_historySection->setObjectName(QStringLiteral("historySection"));
    auto *historyLayout = new QVBoxLayout(m_historySection);
    historyLayout->setContentsMargins(0, 0, 0, 0);
    historyLayout->setSpacing(6);
    m_historyHeadline = label(QStringLiteral("Equipos recientes"), "headline", m_historySection);
    historyLayout->addWidget(m_historyHeadline);
    historyLayout->addWidget(label(QStringLiteral("Accede rápidamente a los equipos que ya has usado."), "muted", m_historySection));
    historyLayout->addSpacing(14);
    // This panel and the card flow below share one place; refreshHistory shows one or the other,
    // depending on whether the history is empty.
    auto *empty = panel(m_historySection);
    empty->setObjectName(QStringLiteral("emptyConnectionHistory"));
    auto *emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setContentsMargins(28, 36, 28, 36);
    emptyLayout->setSpacing(8);
    emptyLayout->addWidget(iconLabel(HomeGlyph::history, kAccent, 36, empty), 0, Qt::AlignHCenter);
    auto *emptyFirst = label(QStringLiteral("Todavía no hay conexiones guardadas."), "title", empty);
    emptyFirst->setAlignment(Qt::AlignHCenter);
    auto *emptySecond = label(QStringLiteral("Cuando te conectes a un equipo, aparecerá aquí."), "muted", empty);
    emptySecond->setAlignment(Qt::AlignHCenter);
    emptyLayout->addWidget(emptyFirst);
    emptyLayout->addWidget(emptySecond);
    m_emptyHistory = empty;
    historyLayout->addWidget(m_emptyHistory);
    m_historyFlow = new CardFlow(m_historySection);
    m_historyFlow->setObjectName(QStringLiteral("historyCards"));
    historyLayout->addWidget(m_historyFlow);
    m_settings = new SettingsPage(m_controller->updates(), column);
    columnLayout->addWidget(m_dashboard);
    columnLayout->addWidget(m_historySection);
    columnLayout->addWidget(m_settings);
    // Takes up the spare height, so a short section stays at the top.
    columnLayout->addStretch();
    centre->addWidget(column, 1);
    m_scroll->setWidget(scrolled);
    rightLayout->addWidget(m_scroll, 1);
    root->addWidget(right, 1);

    // Belongs to no layout: it floats over the page, and placeMessage must position it after each
    // change of its size or the page's.
    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("transientMessage"));
    m_message->setWordWrap(true);
    m_message->setMaximumWidth(560);
    m_message->hide();
    m_messageTimer.setSingleShot(true);
    connect(&m_messageTimer, &QTimer::timeout, m_message, &QWidget::hide);

    // Connected before the first refresh, which fills in the texts, colours and visibility that
    // the builders left open.
    connect(m_controller.get(), &HomeController::changed, this, &HomePage::refresh);
    refresh();
}

HomePage::~HomePage() {
    // The controller goes first: its end kills the host session and stops its timers while the
    // widgets it reports to still exist.
    m_controller.reset();
}

void HomePage::start() { m_controller->start(); }

// The switch has no default label, so a compiler can warn when a new state is added. The last
// state breaks to the final return, which also serves values outside the enumeration.
QString HomePage::statusWord(PresenceState state) {
    switch (state) {
    case PresenceState::connecting: return QStringLiteral("Conectando");
    case PresenceState::available: return QStringLiteral("Disponible");
    case PresenceState::unavailable: break;
    }
    return QStringLiteral("Sin servidor");
}

QColor HomePage::topBarStatusColor(PresenceState state) {
    switch (state) {
    case PresenceState::connecting: return QColor::fromRgba(0xFFF59E0B);
    case PresenceState::available: return QColor::fromRgba(0xFF138461);
    case PresenceState::unavailable: break;
    }
    return QColor::fromRgba(0xFFE05252);
}

// The same mapping as topBarStatusColor in paler shades, used for the status text in the overview
// banner.
QColor HomePage::overviewStatusColor(PresenceState state) {
    switch (state) {
    case PresenceState::connecting: return QColor::fromRgba(0xFFFFD56A);
    case PresenceState::available: return QColor::fromRgba(0xFF6CF0AE);
    case PresenceState::unavailable: break;
    }
    return QColor::fromRgba(0xFFFFA3AD);
}

// The numbers are the button positions in buildRail. Section 0 and unknown numbers share the
// default title.
QString HomePage::sectionTitle(int section) {
    switch (section) {
    case 1: return QStringLiteral("Mis equipos");
    case 2: return QStringLiteral("Historial de conexiones");
    case 3: return QStringLiteral("Configuración");
    default: return QStringLiteral("Inicio");
    }
}

QWidget *HomePage::buildRail() {
    auto *rail = new QFrame(this);
    rail->setObjectName(QStringLiteral("navigationRail"));
    rail->setFixedWidth(kRailWidth);
    auto *layout = new QVBoxLayout(rail);
    layout->setContentsMargins(18, 24, 18, 20);
    layout->setSpacing(6);
    auto *logo = new QLabel(rail);
    logo->setObjectName(QStringLiteral("productLogo"));
    logo->setPixmap(branding(QStringLiteral("ostrel_software.png"), QSize(178, 48)));
    logo->setFixedSize(178, 48);
    layout->addWidget(logo);
    layout->addWidget(label(QStringLiteral("ACCESO REMOTO"), "caption", rail));
    layout->addSpacing(10);
    auto *line = new QFrame(rail);
    line->setObjectName(QStringLiteral("railDivider"));
    line->setFixedHeight(1);
    layout->addWidget(line);
    layout->addSpacing(10);

    // The position in this table is the section number that setSelectedSection receives and that
    // sectionTitle and refresh interpret. Reordering the entries means changing those too.
    const struct {
        HomeGlyph glyph;
        QString text;
    } sections[] = {
        {HomeGlyph::home, QStringLiteral("Inicio")},
        {HomeGlyph::devices, QStringLiteral("Mis equipos")},
        {HomeGlyph::history, QStringLiteral("Historial")},
        {HomeGlyph::settings, QStringLiteral("Configuración")},
    };
    for (int index = 0; index < 4; ++index) {
        auto *button = new QPushButton(homeIcon(sections[index].glyph, QColor(0xC9, 0xD6, 0xEA)), sections[index].text, rail);
        button->setProperty("nav", true);
        button->setObjectName(QStringLiteral("navButton%1").arg(index));
        button->setCursor(Qt::PointingHandCursor);
        // The index is captured by value because the loop variable is gone when the click comes.
        // The click only tells the controller; the highlight and the visible section follow in
        // refresh.
        connect(button, &QPushButton::clicked, this, [this, index] { m_controller->setSelectedSection(index); });
        // The stretch before the last button pushes it and the footer to the bottom of the rail.
        if (index == 3) layout->addStretch();
        layout->addWidget(button);
        m_navButtons.push_back(button);
    }
    layout->addSpacing(12);
    auto *footer = new QFrame(rail);
    footer->setObjectName(QStringLiteral("railFooter"));
    auto *footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(12, 10, 12, 10);
    footerLayout->addWidget(iconLabel(HomeGlyph::check, QColor::fromRgba(0xFF3FE070), 18, footer));
    footerLayout->addWidget(new QLabel(QStringLiteral("OstrelDesk v%1").arg(QLatin1String(kVersion)), footer), 1);
    layout->addWidget(footer);
    return rail;
}

// The section title and the status chip stay empty here and get their content in refresh.
QWidget *HomePage::buildTopBar() {
    auto *bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("topBar"));
    bar->setFixedHeight(kTopBarHeight);
    auto *layout = new QHBoxLayout(bar);
    layout->setContentsMargins(28, 0, 28, 0);
    layout->setSpacing(14);
    auto *icon = new QLabel(bar);
    icon->setObjectName(QStringLiteral("applicationIcon"));
    icon->setPixmap(branding(QStringLiteral("ostreldesk_icon.png"), QSize(40, 40)));
    icon->setFixedSize(40, 40);
    layout->addWidget(icon);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(0);
    m_sectionTitle = label(QString(), "title", bar);
    m_sectionTitle->setObjectName(QStringLiteral("sectionTitle"));
    // A label otherwise asks for the width of its whole text as a minimum; with this one the bar
    // can become narrower and cut the text off.
    m_sectionTitle->setMinimumWidth(40);
    auto *subtitle = label(QStringLiteral("Centro de conexiones remotas"), "muted", bar);
    subtitle->setMinimumWidth(40);
    // Title and subtitle stay together, centred beside the icon, whatever the bar's height.
    titles->addStretch();
    titles->addWidget(m_sectionTitle);
    titles->addWidget(subtitle);
    titles->addStretch();
    layout->addLayout(titles, 1);
    auto *version = new QLabel(QStringLiteral("v%1").arg(QLatin1String(kVersion)), bar);
    version->setObjectName(QStringLiteral("versionBox"));
    layout->addWidget(version, 0, Qt::AlignVCenter);
    m_statusChip = new QPushButton(bar);
    m_statusChip->setObjectName(QStringLiteral("statusChip"));
    // A click registers again only while there is no presence. refresh also disables the chip in
    // the other states, but the state is read anew when the click arrives.
    connect(m_statusChip, &QPushButton::clicked, this, [this] {
        if (m_controller->presence() == PresenceState::unavailable) HomeController::launch(m_controller->registerPresence(false));
    });
    layout->addWidget(m_statusChip, 0, Qt::AlignVCenter);
    return bar;
}

QWidget *HomePage::buildOverview() {
    auto *banner = new QFrame;
    banner->setObjectName(QStringLiteral("overviewBanner"));
    auto *outer = new QVBoxLayout(banner);
    outer->setContentsMargins(30, 28, 30, 28);
    // The constant refers to the banner's width. The row inside is 60 narrower because of the left
    // and right margins of 30, so its own threshold is lowered by as much.
    auto *row = new ResponsiveRow(kOverviewSideBySideWidth - 60, 24, banner);
    m_overview = row;
    m_overviewRow = row->layout();
    auto *title = new QWidget(row);
    title->setObjectName(QStringLiteral("overviewTitle"));
    auto *titleLayout = new QVBoxLayout(title);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->setSpacing(6);
    titleLayout->addWidget(label(QStringLiteral("PANEL DE CONEXIONES"), "caption", title));
    titleLayout->addWidget(label(QStringLiteral("Todo listo para trabajar."), "headline", title));
    auto *lead = label(QStringLiteral("Conéctate a un equipo o comparte el acceso a este computador."), nullptr, title);
    lead->setWordWrap(true);
    titleLayout->addWidget(lead);
    m_overviewRow->addWidget(title, 1);

    auto *metrics = new QWidget(row);
    auto *metricsLayout = new QHBoxLayout(metrics);
    metricsLayout->setContentsMargins(0, 0, 0, 0);
    metricsLayout->setSpacing(12);
    // Builds one box with an icon, a caption and a value. valueOut receives the value label when
    // refresh has to update it later, and is null for a value that stays as built. The captures by
    // reference are fine because the lambda is used only within this function.
    auto metric = [&](HomeGlyph glyph, const QString &caption, QLabel **valueOut, const QString &value) {
        auto *box = new QFrame(metrics);
        box->setObjectName(QStringLiteral("overviewMetric"));
        auto *boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(16, 12, 16, 12);
        boxLayout->setSpacing(4);
        auto *head = new QHBoxLayout;
        head->addWidget(iconLabel(glyph, QColor(0xBF, 0xD4, 0xFF), 16, box));
        head->addWidget(label(caption, "caption", box), 1);
        boxLayout->addLayout(head);
        auto *valueLabel = new QLabel(value, box);
        valueLabel->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 16px;"));
        boxLayout->addWidget(valueLabel);
        if (valueOut) *valueOut = valueLabel;
        metricsLayout->addWidget(box);
    };
    metric(HomeGlyph::check, QStringLiteral("ESTADO"), &m_overviewStatus, QString());
    metric(HomeGlyph::devices, QStringLiteral("EQUIPOS"), &m_overviewDevices, QString());
    // Formatted once, since refresh does not touch this label.
    metric(HomeGlyph::monitor, QStringLiteral("TU ID"), nullptr, formatId(m_controller->identity().peerId));
    m_overviewRow->addWidget(metrics);
    outer->addWidget(row);
    return banner;
}

// Built in any case and shown by refresh only while a peer is being hosted, with that peer's ID in
// the text.
QWidget *HomePage::buildShareBanner() {
    auto *banner = new QFrame;
    banner->setObjectName(QStringLiteral("shareBanner"));
    auto *layout = new QHBoxLayout(banner);
    layout->setContentsMargins(20, 14, 16, 14);
    layout->setSpacing(14);
    layout->addWidget(iconLabel(HomeGlyph::sharedScreen, QColor::fromRgba(0xFFE05252), 26, banner));
    m_shareText = new QLabel(banner);
    m_shareText->setObjectName(QStringLiteral("shareText"));
    layout->addWidget(m_shareText, 1);
    auto *stop = new QPushButton(homeIcon(HomeGlyph::stop, Qt::white), QStringLiteral("Finalizar acceso"), banner);
    stop->setObjectName(QStringLiteral("stopSharingButton"));
    stop->setCursor(Qt::PointingHandCursor);
    connect(stop, &QPushButton::clicked, this, [this] { HomeController::launch(m_controller->stopHostedSession()); });
    layout->addWidget(stop);
    return banner;
}

// Offers this computer to others: its ID, the temporary password and the switch for access without
// confirmation. The card has no parent until the row in buildDashboard takes it.
QFrame *HomePage::buildLocalCard() {
    auto *card = panel(nullptr);
    card->setObjectName(QStringLiteral("localAccessCard"));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(26, 24, 26, 24);
    layout->setSpacing(12);
    layout->addWidget(cardHeading(HomeGlyph::monitor, QStringLiteral("Permitir acceso remoto"),
                                  QStringLiteral("Comparte estos datos con una persona de confianza."), card));
    layout->addWidget(label(QStringLiteral("TU ID"), "caption", card));
    auto *idRow = new QHBoxLayout;
    auto *id = label(formatId(m_controller->identity().peerId), "value", card);
    id->setObjectName(QStringLiteral("ownId"));
    id->setTextInteractionFlags(Qt::TextSelectableByMouse);
    idRow->addWidget(id, 1);
    auto *copyId = iconButton(HomeGlyph::copy, QStringLiteral("Copiar ID"), card);
    copyId->setObjectName(QStringLiteral("copyIdButton"));
    // Copies the plain ID from the identity and not the grouped text of the label.
    connect(copyId, &QToolButton::clicked, this, [this] {
        HomeController::launch(m_controller->copy(QStringLiteral("ID"), m_controller->identity().peerId));
    });
    idRow->addWidget(copyId);
    layout->addLayout(idRow);
    layout->addWidget(divider(card));
    layout->addWidget(label(QStringLiteral("CONTRASEÑA TEMPORAL"), "caption", card));
    auto *passwordRow = new QHBoxLayout;
    // refresh writes either the password or a row of dots here, so the label's text must not be
    // used as the password.
    m_passwordText = label(QString(), "value", card);
    m_passwordText->setObjectName(QStringLiteral("temporaryPassword"));
    m_passwordText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    passwordRow->addWidget(m_passwordText, 1);
    m_eyeButton = iconButton(HomeGlyph::eye, QString(), card);
    m_eyeButton->setObjectName(QStringLiteral("showPasswordButton"));
    connect(m_eyeButton, &QToolButton::clicked, this, [this] { m_controller->toggleTemporaryPassword(); });
    passwordRow->addWidget(m_eyeButton);
    auto *copyPassword = iconButton(HomeGlyph::copy, QStringLiteral("Copiar contraseña"), card);
    copyPassword->setObjectName(QStringLiteral("copyPasswordButton"));
    // The password comes from the identity, so copying works while the label shows dots.
    connect(copyPassword, &QToolButton::clicked, this, [this] {
        HomeController::launch(m_controller->copy(QStringLiteral("Contraseña"), m_controller->identity().temporaryPassword));
    });
    passwordRow->addWidget(copyPassword);
    layout->addLayout(passwordRow);
    layout->addWidget(divider(card));
    auto *stateRow = new QHBoxLayout;
    m_unattendedIcon = new QLabel(card);
    // The fixed size reserves the room before refresh supplies the pixmap, so the text beside it
    // does not move.
    m_unattendedIcon->setFixedSize(20, 20);
    stateRow->addWidget(m_unattendedIcon);
    m_unattendedState = new QLabel(card);
    m_unattendedState->setObjectName(QStringLiteral("unattendedState"));
    m_unattendedState->setStyleSheet(QStringLiteral("font-weight: bold;"));
    m_unattendedState->setWordWrap(true);
    stateRow->addWidget(m_unattendedState, 1);
    layout->addLayout(stateRow);
    m_unattendedExplanation = label(QString(), "muted", card);
    m_unattendedExplanation->setWordWrap(true);
    layout->addWidget(m_unattendedExplanation);
    // This button and the next one are alternatives: refresh shows the first while access without
    // confirmation is off and the second while it is on.
    m_configureButton = new QPushButton(QStringLiteral("Configurar acceso sin confirmación"), card);
    m_configureButton->setObjectName(QStringLiteral("configureUnattendedButton"));
    m_configureButton->setProperty("secondary", true);
    connect(m_configureButton, &QPushButton::clicked, this,
            [this] { HomeController::launch(m_controller->configureUnattendedAccess()); });
    m_disableButton = new QPushButton(QStringLiteral("Desactivar acceso sin confirmación"), card);
    m_disableButton->setObjectName(QStringLiteral("disableUnattendedButton"));
    m_disableButton->setProperty("secondary", true);
    connect(m_disableButton, &QPushButton::clicked, this,
            [this] { HomeController::launch(m_controller->disableUnattendedAccess()); });
    layout->addWidget(m_configureButton);
    layout->addWidget(m_disableButton);
    layout->addStretch();
    return card;
}

// Collects the remote ID and password. Both inputs are bound in two directions: edits go to the
// controller, and refresh writes the controller's texts back when they differ.
QFrame *HomePage::buildRemoteCard() {
    auto *card = panel(nullptr);
    card->setObjectName(QStringLiteral("remoteAccessCard"));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(26, 24, 26, 24);
    layout->setSpacing(12);
    layout->addWidget(cardHeading(HomeGlyph::arrowOut, QStringLiteral("Controlar otro equipo"),
                                  QStringLiteral("Introduce el ID del dispositivo al que deseas acceder."), card));
    layout->addWidget(label(QStringLiteral("ID REMOTO"), "caption", card));
    m_remoteId = new QLineEdit(card);
    m_remoteId->setObjectName(QStringLiteral("remoteIdInput"));
    m_remoteId->setPlaceholderText(QStringLiteral("000 000 000"));
    // No maximum length: it would cut a pasted "123 456 789" before the validator drops the blanks.
    m_remoteId->setValidator(new DeviceIdValidator(m_remoteId));
    // Only a hint for on-screen keyboards; the validator is what enforces the digits.
    m_remoteId->setInputMethodHints(Qt::ImhDigitsOnly);
    layout->addWidget(m_remoteId);
    m_remotePassword = new QLineEdit(card);
    m_remotePassword->setObjectName(QStringLiteral("remotePasswordInput"));
    m_remotePassword->setPlaceholderText(QStringLiteral("Contraseña temporal"));
    m_remotePassword->setEchoMode(QLineEdit::Password);
    layout->addWidget(m_remotePassword);
    // Only the user's own edits flow back: a redraw that shows the controller's text must not
    // replace it with what the input could hold.
    connect(m_remoteId, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (!m_redrawing) m_controller->setRemoteIdText(text);
    });
    connect(m_remotePassword, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (!m_redrawing) m_controller->setRemotePasswordText(text);
    });
    // Shared by Enter in either input and by the button, so all three start the same attempt with
    // the texts the controller holds.
    auto connectNow = [this] { HomeController::launch(m_controller->connectToRemote()); };
    connect(m_remoteId, &QLineEdit::returnPressed, this, connectNow);
    connect(m_remotePassword, &QLineEdit::returnPressed, this, connectNow);
    setTabOrder(m_remoteId, m_remotePassword);

    m_remember = new QCheckBox(QStringLiteral("Recordar contraseña en este equipo"), card);
    m_remember->setObjectName(QStringLiteral("rememberPasswordBox"));
    // Uses clicked and not toggled, because the setChecked in refresh emits toggled and would come
    // back as if the user had chosen.
    connect(m_remember, &QCheckBox::clicked, this, [this](bool checked) { m_controller->setRememberPassword(checked); });
    layout->addWidget(m_remember);
    m_rememberLine = label(QString(), "muted", card);
    m_rememberLine->setWordWrap(true);
    m_rememberLine->setObjectName(QStringLiteral("rememberPasswordLine"));
    layout->addWidget(m_rememberLine);
    m_connectButton = new QPushButton(card);
    m_connectButton->setObjectName(QStringLiteral("connectButton"));
    m_connectButton->setCursor(Qt::PointingHandCursor);
    m_connectButton->setLayoutDirection(Qt::RightToLeft); // the arrow after the text
    connect(m_connectButton, &QPushButton::clicked, this, connectNow);
    layout->addWidget(m_connectButton);
    auto *note = new QHBoxLayout;
    note->addWidget(iconLabel(HomeGlyph::lock, kMuted, 16, card));
    auto *noteText = label(QStringLiteral("La sesión requerirá autorización en el equipo remoto."), "muted", card);
    noteText->setWordWrap(true);
    note->addWidget(noteText, 1);
    layout->addLayout(note);
    // Keeps the contents at the top when the card beside this one is taller.
    layout->addStretch();
    return card;
}

// Stacks the overview, the sharing banner and the two access cards. The builders return widgets
// without a parent, and the layouts adopt them here.
QWidget *HomePage::buildDashboard() {
    auto *dashboard = new QWidget;
    dashboard->setObjectName(QStringLiteral("dashboard"));
    auto *layout = new QVBoxLayout(dashboard);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(20);
    layout->addWidget(buildOverview());
    m_shareBanner = buildShareBanner();
    layout->addWidget(m_shareBanner);
    auto *cards = new ResponsiveRow(kCardsSideBySideWidth, 20, dashboard);
    cards->setObjectName(QStringLiteral("accessCards"));
    m_cardsArea = cards;
    m_cardsRow = cards->layout();
    // Equal stretch factors share the width evenly when the cards stand side by side.
    m_cardsRow->addWidget(buildLocalCard(), 1);
    m_cardsRow->addWidget(buildRemoteCard(), 1);
    layout->addWidget(cards);
    return dashboard;
}

// The cast here and in the next method holds because buildDashboard and buildOverview store a
// ResponsiveRow in these members. That class is local to this source, so other code asks through
// these methods.
bool HomePage::cardsSideBySide() const { return static_cast<ResponsiveRow *>(m_cardsArea)->sideBySide(); }
bool HomePage::overviewSideBySide() const { return static_cast<ResponsiveRow *>(m_overview)->sideBySide(); }

// Redraws everything from the controller's state without tracking what changed, so it may be
// called at any time after construction. Anything a user could notice being reset, such as a
// cursor or an open menu, is compared first or updated in place.
void HomePage::refresh() {
    const HomeController &state = *m_controller;
    // Stays raised until the inputs have been written. setText emits textChanged before it
    // returns, so the handlers see the flag; a return added in between would leave the user's
    // edits ignored.
    m_redrawing = true;
    const int section = state.selectedSection();
    for (int index = 0; index < int(m_navButtons.size()); ++index) {
        QPushButton *button = m_navButtons[size_t(index)];
        // An unset property reads as false, so the first pass restyles only the selected button
        // and later ones only the two that swap.
        if (button->property("selected").toBool() != (index == section)) {
            button->setProperty("selected", index == section);
            // Style sheet rules on a property are not evaluated again when the property changes;
            // unpolish and polish force it.
            button->style()->unpolish(button);
            button->style()->polish(button);
        }
    }
    m_sectionTitle->setText(sectionTitle(section));
    m_dashboard->setVisible(section == 0);
    // Sections 1 and 2 show the same history; only the title and the marked button differ.
    m_historySection->setVisible(section == 1 || section == 2);
    m_settings->setVisible(section == 3);

    const PresenceState presence = state.presence();
    const QString word = statusWord(presence);
    m_statusChip->setText(word);
    m_statusChip->setIcon(dotIcon(topBarStatusColor(presence)));
    m_statusChip->setToolTip(word + QStringLiteral(" · ") + state.rendezvous().displayAddress());
    m_statusChip->setEnabled(presence == PresenceState::unavailable);
    m_statusChip->setCursor(presence == PresenceState::unavailable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // name() gives the colour as "#138461", without alpha. The selector with the object name
    // limits the rule to the chip itself.
    m_statusChip->setStyleSheet(QStringLiteral("QPushButton#statusChip { color: %1; }").arg(topBarStatusColor(presence).name()));

    m_overviewStatus->setText(word);
    m_overviewStatus->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 16px; color: %1;").arg(overviewStatusColor(presence).name()));
    m_overviewDevices->setText(QStringLiteral("%1 guardados").arg(state.history().size()));

    m_shareBanner->setVisible(state.hostedPeerId().has_value());
    if (state.hostedPeerId())
        m_shareText->setText(QStringLiteral("Estás compartiendo tu pantalla con %1").arg(formatId(*state.hostedPeerId())));

    const bool shown = state.showTemporaryPassword();
    // The mask has eight dots whatever the password's length, so it does not give the length away.
    m_passwordText->setText(shown ? state.identity().temporaryPassword : QStringLiteral("••••••••"));
    // The icon stands for what a click will do: the crossed eye while the password is shown.
    m_eyeButton->setIcon(homeIcon(shown ? HomeGlyph::eyeOff : HomeGlyph::eye, kAccent));
    m_eyeButton->setToolTip(shown ? QStringLiteral("Ocultar contraseña") : QStringLiteral("Mostrar contraseña"));

    const bool unattended = state.unattendedAccessOn();
    const bool protection = state.secretProtectionAvailable();
    m_unattendedIcon->setPixmap(homeIcon(HomeGlyph::shield, unattended ? kGreen : kMuted, 20).pixmap(20, 20));
    m_unattendedState->setText(unattended ? QStringLiteral("Acceso sin confirmación activado")
                                          : QStringLiteral("Acceso sin confirmación desactivado"));
    m_unattendedExplanation->setText(
        unattended ? QStringLiteral("Un equipo con la contraseña registrada podrá conectarse sin aceptar la solicitud aquí.")
                   : QStringLiteral("Registra una contraseña permanente para permitir conexiones confiables sin aceptar cada solicitud."));
    m_configureButton->setVisible(!unattended);
    // Setting a permanent password needs secret protection. Turning the access off does not, so
    // the other button is left enabled.
    m_configureButton->setEnabled(protection);
    m_disableButton->setVisible(unattended);

    // Written only when different: setText moves the cursor to the end, which would disturb
    // someone typing in the middle of the text at each redraw.
    if (m_remoteId->text() != state.remoteIdText()) m_remoteId->setText(state.remoteIdText());
    if (m_remotePassword->text() != state.remotePasswordText()) m_remotePassword->setText(state.remotePasswordText());
    m_remember->setEnabled(protection);
    m_remember->setChecked(state.rememberPassword());
    // The optional is dereferenced only when it holds a value; without one the line explains that
    // protection is unavailable.
    m_rememberLine->setText(state.secretProtection() ? NativeDesktopCore::protectionLine(*state.secretProtection())
                                                     : NativeDesktopCore::protectionUnavailableText());
    m_connectButton->setEnabled(!state.connecting());
    if (state.connecting()) {
        m_connectButton->setText(QStringLiteral("Buscando…"));
        m_connectButton->setIcon(homeIcon(HomeGlyph::history, Qt::white));
    } else {
        m_connectButton->setText(QStringLiteral("Conectar"));
        m_connectButton->setIcon(homeIcon(HomeGlyph::arrowOut, Qt::white));
    }
    m_redrawing = false;
    refreshHistory();
}

// Matches the existing cards to the history by entry ID. If A, B, C become C, A, D, the cards of C
// and A are kept and moved, D gets a new one, and B is left over and removed.
void HomePage::refreshHistory() {
    const HomeController &state = *m_controller;
    const auto &history = state.history();
    m_emptyHistory->setVisible(history.empty());
    m_historyFlow->setVisible(!history.empty());

    // Cards are kept per device and updated in place; only a device that left the history loses
    // its card, and only a new one gets a card. Rebuilding every card at each redraw (presence
    // changes, the 20-second availability refresh) would close a card's open menu under the user.
    std::vector<ConnectionHistoryCard *> previous = std::move(m_historyCards);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before being
    // filled again.
    m_historyCards.clear();
    std::vector<QWidget *> order;
    int position = 0;
    for (const ConnectionHistoryEntry &entry : history) {
        // Slots of cards already taken are null and are skipped. Two entries with the same ID
        // would therefore get separate cards.
        const auto found = std::find_if(previous.begin(), previous.end(),
                                        [&](ConnectionHistoryCard *card) { return card && card->entry().id == entry.id; });
        const QString previewFile = DevicePreviewStore::fileFor(entry.id, state.storeDirectory());
        ConnectionHistoryCard *card = nullptr;
        if (found != previous.end()) {
            card = *found;
            *found = nullptr;
            card->setState(entry, position, state.availability(entry.id), previewFile);
        } else {
            // The flow becomes the card's Qt parent, so cards still present when the page closes
            // are deleted with it.
            card = new ConnectionHistoryCard(entry, position, state.availability(entry.id), previewFile, m_historyFlow);
            connect(card, &ConnectionHistoryCard::reconnectRequested, this,
                    [this](const ConnectionHistoryEntry &e) { HomeController::launch(m_controller->reconnectFromHistory(e)); });
            connect(card, &ConnectionHistoryCard::editRequested, this,
                    [this](const ConnectionHistoryEntry &e) { HomeController::launch(m_controller->editDevice(e)); });
            connect(card, &ConnectionHistoryCard::removeRequested, this,
                    [this](const ConnectionHistoryEntry &e) { HomeController::launch(m_controller->removeFromHistory(e)); });
            // A child created after its parent became visible stays hidden until it is shown
            // explicitly.
            card->show();
        }
        ++position;
        m_historyCards.push_back(card);
        order.push_back(card);
    }
    // Deleted later: the redraw may come from a signal of the very card that goes.
    for (ConnectionHistoryCard *gone : previous) {
        // Null marks a card that was reused above; what remains belongs to entries no longer in
        // the history.
        if (!gone) continue;
        // Hidden at once, because the deletion waits for the event loop and the card would stay on
        // screen until then.
        gone->hide();
        gone->deleteLater();
    }
    // Replaces the flow's pointers before the event loop can delete the leftover cards, so no
    // later resize reaches a deleted one.
    static_cast<CardFlow *>(m_historyFlow)->setCards(std::move(order));
}

namespace {

// The dialog's result, or Rejected when it goes away unanswered (the page closed first), so the
// one who asked always resumes. QCoro's signal awaiter would wait for ever on a dialog destroyed
// without `finished`; and this resumes once, whatever is emitted later.
QCoro::Task<int> answerOf(OverlayDialog *dialog) {
    // The order of these locals matters: context is declared last and so destroyed first, which
    // cuts the connections before the two variables their lambdas refer to are gone.
    SingleWaiter answered;
    int result = OverlayDialog::Rejected;
    QObject context; // destroyed with this frame: no later emission reaches it
    QObject::connect(dialog, &OverlayDialog::finished, &context, [&answered, &result](int code) {
        result = code;
        answered.wake();
    });
    // Leaves the result alone: it is still Rejected unless finished has already supplied a code.
    QObject::connect(dialog, &QObject::destroyed, &context, [&answered] { answered.wake(); });
    co_await answered.wait();
    co_return result;
}

} // namespace

// The callers begin to listen in answerOf after this returns, so an answer has to come later and
// not from within the dialogOpened signal.
void HomePage::trackDialog(OverlayDialog *dialog) {
    m_openDialog = dialog;
    dialog->open();
    emit dialogOpened(dialog);
}

// The parameters are taken by value because the coroutine lives on after the caller's arguments
// may be gone. Only an accepted dialog counts as approval; closing it, or closing the page,
// refuses.
QCoro::Task<bool> HomePage::askApproval(QString controllerId, bool canAllow) {
    QPointer<ApprovalDialog> dialog = new ApprovalDialog(this, controllerId, canAllow);
    // A window hidden in the notification area comes back for the question, or nobody would see it.
    if (QWidget *top = window(); top != this) {
        // Clears only the minimized bit, so a maximized window comes back maximized. A page
        // without a surrounding window is its own window() and skips this block.
        top->setWindowState(top->windowState() & ~Qt::WindowMinimized);
        top->show();
        top->raise();
        top->activateWindow();
    }
    trackDialog(dialog);
    const int result = co_await answerOf(dialog.data());
    co_return result == OverlayDialog::Accepted;
}

// An empty optional means that no password was given, whether the dialog was cancelled or
// disappeared.
QCoro::Task<std::optional<QString>> HomePage::askUnattendedPassword() {
    QPointer<UnattendedAccessDialog> dialog = new UnattendedAccessDialog(this);
    trackDialog(dialog);
    const int result = co_await answerOf(dialog.data());
    // The dialog deletes itself only after `finished` has been delivered.
    if (result != OverlayDialog::Accepted || !dialog) co_return std::nullopt;
    co_return dialog->password();
}

QCoro::Task<std::optional<DeviceDetails>> HomePage::askDeviceDetails(ConnectionHistoryEntry entry) {
    QPointer<DeviceDetailsDialog> dialog = new DeviceDetailsDialog(this, entry);
    trackDialog(dialog);
    const int result = co_await answerOf(dialog.data());
    // The pointer is tested as well as the result, since the details are read from the dialog
    // after the wait and it must still exist then.
    if (result != OverlayDialog::Accepted || !dialog) co_return std::nullopt;
    co_return dialog->details();
}

QCoro::Task<bool> HomePage::askInstallUpdate(AppUpdateInfo update) {
    QPointer<UpdateDialog> dialog = new UpdateDialog(this, update);
    trackDialog(dialog);
    // Only the code is needed from here on, so the dialog is not touched again and needs no check.
    const int result = co_await answerOf(dialog.data());
    co_return result == OverlayDialog::Accepted;
}

// The text is set and the label resized before placeMessage, which works with the label's size.
// raise puts it above widgets added later. Starting the running timer again gives a message that
// replaces another its full duration.
void HomePage::showMessage(const QString &text, std::chrono::milliseconds duration) {
    m_lastMessage = text;
    m_message->setText(text);
    m_message->adjustSize();
    placeMessage();
    m_message->show();
    m_message->raise();
    m_messageTimer.start(duration);
    emit messageShown(text);
}

// Also false while the page itself is hidden, because isVisible takes the parents into account.
bool HomePage::messageVisible() const { return m_message->isVisible(); }

// Centres the message in the area right of the rail, 24 above the bottom edge. With a rail of 200,
// a page of 1000 and a message of 400, x is 200 + (800 - 400) / 2 = 400.
void HomePage::placeMessage() {
    const int x = kRailWidth + (width() - kRailWidth - m_message->width()) / 2;
    // A message wider than the room could get a negative x; it then starts at the left edge so
    // that its beginning stays readable.
    m_message->move(std::max(0, x), height() - m_message->height() - 24);
}

void HomePage::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // Done even while the message is hidden, which costs little and keeps its position right.
    placeMessage();
}

// With this focus reason QLineEdit does not select its text, as it would on Tab, so typing adds to
// what is there.
void HomePage::focusRemoteId() { m_remoteId->setFocus(Qt::OtherFocusReason); }
void HomePage::focusRemotePassword() { m_remotePassword->setFocus(Qt::OtherFocusReason); }

} // namespace ostrel
