// The home screens: sections, responsive rows, the local card's actions and the history cards.
#include "home_test_support.h"

#include "core/device_preview_store.h"
#include "features/home/connection_history_card.h"
#include "support/coro_test.h"
#include "support/server/rendezvous_server_process.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimeZone>
#include <QToolButton>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

// Each test starts with an empty history and a server of its own, so devices that one test
// remembers or brings online can't show up in another.
class HomeScreensTest : public ::testing::Test {
protected:
    RendezvousServerProcess server;
    HomeTestEnvironment environment;
};

// The cards the history shows now (earlier redraws' cards may still await deletion).
QList<ConnectionHistoryCard *> shownCards(HomePage &page) {
    QList<ConnectionHistoryCard *> cards;
    // findChildren() also returns hidden cards, hence the filter. It lists children in object
    // order, not by screen position, and the tests below rely on that order when they index the
    // result.
    for (auto *card : page.findChildren<ConnectionHistoryCard *>()) {
        if (card->isVisibleTo(&page)) cards << card;
    }
    return cards;
}

// Resizes the page until the widget called `name` is exactly `width` wide.
bool makeWidgetWidth(HomePage &page, const char *name, int width) {
    // The name must belong to an existing widget: the pointer is used without a check, so a
    // renamed widget crashes the test instead of failing it.
    auto *widget = page.findChild<QWidget *>(QLatin1String(name));
    for (int attempt = 0; attempt < 6; ++attempt) {
        // Lets pending layout work finish before the width is measured.
        spinFor(20ms);
        const int difference = width - widget->width();
        if (difference == 0) return true;
        // The page grows or shrinks by what the widget lacks: a widget 700 wide with a target of
        // 789 makes the page 89 wider. Space around the widget may change with the page's width,
        // so the result is measured again and corrected, up to six times.
        page.resize(page.width() + difference, page.height());
    }
    // Covers the sixth resize, which the loop no longer measures.
    return widget->width() == width;
}

TEST_F(HomeScreensTest, CardsStandSideBySideFrom790Units) {
    auto page = environment.makePage(server.port());
    // The limit applies to the width of the card area, not of the page. Testing 789 and then 790
    // pins it to the exact unit.
    ASSERT_TRUE(makeWidgetWidth(*page, "accessCards", 789));
    EXPECT_FALSE(page->cardsSideBySide());
    ASSERT_TRUE(makeWidgetWidth(*page, "accessCards", 790));
    EXPECT_TRUE(page->cardsSideBySide());
    const auto *local = page->findChild<QWidget *>(QStringLiteral("localAccessCard"));
    const auto *remote = page->findChild<QWidget *>(QStringLiteral("remoteAccessCard"));
    EXPECT_EQ(local->y(), remote->y());
    EXPECT_LT(local->x(), remote->x());
    // Whole pixels can't always be split evenly, so one card may be a pixel wider.
    EXPECT_NEAR(local->width(), remote->width(), 1);

    // The banner has a limit of its own, 690, measured on its own width and independent of the
    // cards.
    ASSERT_TRUE(makeWidgetWidth(*page, "overviewBanner", 689));
    EXPECT_FALSE(page->overviewSideBySide());
    ASSERT_TRUE(makeWidgetWidth(*page, "overviewBanner", 690));
    EXPECT_TRUE(page->overviewSideBySide());
}

TEST_F(HomeScreensTest, SectionsLocalCardAndCopies) {
    auto page = environment.makePage(server.port());
    HomeController &controller = page->controller();
    const QString titles[] = {QStringLiteral("Inicio"), QStringLiteral("Mis equipos"), QStringLiteral("Historial de conexiones"),
                              QStringLiteral("Configuración")};
    // Counting down makes the loop end on section 0, so the checks after it run with "Inicio"
    // selected.
    for (int section = 3; section >= 0; --section) {
        page->findChild<QPushButton *>(QStringLiteral("navButton%1").arg(section))->click();
        EXPECT_EQ(page->findChild<QLabel *>(QStringLiteral("sectionTitle"))->text(), titles[section]);
        // Sections 1 and 2 share one history widget, so it must be visible for both.
        EXPECT_EQ(page->findChild<QWidget *>(QStringLiteral("historySection"))->isVisible(), section == 1 || section == 2);
        EXPECT_EQ(page->findChild<QWidget *>(QStringLiteral("settingsPage"))->isVisible(), section == 3);
    }
    EXPECT_EQ(page->findChild<QLabel *>(QStringLiteral("ownId"))->text(), QStringLiteral("111 222 333"));

    auto *password = page->findChild<QLabel *>(QStringLiteral("temporaryPassword"));
    auto *eye = page->findChild<QToolButton *>(QStringLiteral("showPasswordButton"));
    EXPECT_EQ(password->text(), QStringLiteral("••••••••"));
    // The tooltip names what the next click will do, so it flips together with the label.
    EXPECT_EQ(eye->toolTip(), QStringLiteral("Mostrar contraseña"));
    eye->click();
    EXPECT_EQ(password->text(), controller.identity().temporaryPassword);
    EXPECT_EQ(eye->toolTip(), QStringLiteral("Ocultar contraseña"));

    page->findChild<QToolButton *>(QStringLiteral("copyIdButton"))->click();
    // The message arrives after the click has returned, so the clipboard is read only once it is
    // there.
    ASSERT_TRUE(spinUntil([&] { return page->lastMessage() == QStringLiteral("ID copiado"); }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("111222333")) << "copied without blanks";
    page->findChild<QToolButton *>(QStringLiteral("copyPasswordButton"))->click();
    // This text differs from the ID's message, so the wait can't be met by the message left from
    // the first copy.
    ASSERT_TRUE(spinUntil([&] { return page->lastMessage() == QStringLiteral("Contraseña copiado"); }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), controller.identity().temporaryPassword);
}

// Blanks, dashes and line breaks are dropped before the digits are counted. More than nine digits
// are refused rather than cut, since a shortened number would be a different ID. Leading zeros
// stay, so the ID has to be handled as text.
TEST_F(HomeScreensTest, PastingAnIdKeepsItsDigits) {
    auto page = environment.makePage(server.port());
    auto *id = page->findChild<QLineEdit *>(QStringLiteral("remoteIdInput"));
    struct Case {
        QString pasted;
        QString kept;
    } cases[] = {
        {QStringLiteral("123 456 789"), QStringLiteral("123456789")}, // the form the program shows
        {QStringLiteral(" 123-456-789\n"), QStringLiteral("123456789")},
        {QStringLiteral("000 111 222"), QStringLiteral("000111222")},
        {QStringLiteral("123 456 789 0"), QString()}, // ten digits: refused whole
        {QStringLiteral("abc"), QString()},
    };
    for (const auto &c : cases) {
        // Starting from an empty input shows that a refused paste inserts nothing.
        id->clear();
        QGuiApplication::clipboard()->setText(c.pasted);
        id->setFocus();
        // The paste goes through the keyboard shortcut so that the input's own paste handling
        // runs; setText() would bypass it.
        QTest::keySequence(id, QKeySequence::Paste);
        EXPECT_EQ(id->text(), c.kept) << c.pasted.toStdString();
        // The controller's copy must follow the input, also when the paste was refused.
        EXPECT_EQ(page->controller().remoteIdText(), c.kept);
    }
    // Pasting into a partly filled input keeps the digits on both sides of the cursor.
    id->setText(QStringLiteral("12"));
    // The cursor stands between 1 and 2. "9 9" becomes "99", giving 1 + 99 + 2 = "1992", and the
    // cursor moves from 1 to 3, just behind the pasted digits.
    id->setCursorPosition(1);
    QGuiApplication::clipboard()->setText(QStringLiteral("9 9"));
    QTest::keySequence(id, QKeySequence::Paste);
    EXPECT_EQ(id->text(), QStringLiteral("1992"));
    EXPECT_EQ(id->cursorPosition(), 3);
}

// Name and group act independently: a name replaces the ID in the title, and a group replaces the
// "ID ..." part of the subtitle. With a name but no group, the ID therefore still appears in the
// subtitle.
TEST(ConnectionHistoryCardTexts, TitlesSubtitlesAndAvailability) {
    // Local time keeps the expected 14:07 valid in whatever time zone the test runs. The date is
    // shown day first, 05/03 for 5 March, and the seconds are dropped.
    const QDateTime when(QDate(2026, 3, 5), QTime(14, 7, 9), Qt::LocalTime);
    struct Case {
        QString name;
        QString group;
        QString title;
        QString subtitle;
    } cases[] = {
        {QString(), QString(), QStringLiteral("123 456 789"), QStringLiteral("ID 123 456 789 · 05/03 · 14:07")},
        {QStringLiteral("Portátil"), QString(), QStringLiteral("Portátil"), QStringLiteral("ID 123 456 789 · 05/03 · 14:07")},
        {QString(), QStringLiteral("Oficina"), QStringLiteral("123 456 789"), QStringLiteral("Oficina · 05/03 · 14:07")},
        {QStringLiteral("Servidor"), QStringLiteral("Casa"), QStringLiteral("Servidor"), QStringLiteral("Casa · 05/03 · 14:07")},
    };
    for (const auto &c : cases) {
        // The entry is filled by position, so a field inserted before the name or group in the
        // struct would shift these values.
        ConnectionHistoryEntry entry{QStringLiteral("123456789"), when, false, c.name, c.group, false};
        EXPECT_EQ(ConnectionHistoryCard::titleFor(entry), c.title);
        EXPECT_EQ(ConnectionHistoryCard::subtitleFor(entry), c.subtitle);
    }
    EXPECT_EQ(ConnectionHistoryCard::availabilityTip(true), QStringLiteral("Equipo activo"));
    EXPECT_EQ(ConnectionHistoryCard::availabilityTip(false), QStringLiteral("Equipo desconectado"));
    // An empty optional means the answer is still pending; it has its own text and colour and must
    // not be treated as offline.
    EXPECT_EQ(ConnectionHistoryCard::availabilityTip(std::nullopt), QStringLiteral("Comprobando disponibilidad"));
    // fromRgba() reads the value as alpha, red, green, blue, so the leading FF makes each colour
    // opaque.
    EXPECT_EQ(ConnectionHistoryCard::availabilityColor(true), QColor::fromRgba(0xFF3FE070));
    EXPECT_EQ(ConnectionHistoryCard::availabilityColor(false), QColor::fromRgba(0xFFFF5B66));
    EXPECT_EQ(ConnectionHistoryCard::availabilityColor(std::nullopt), QColor::fromRgba(0xFFB9C4D0));
}

TEST_F(HomeScreensTest, HistoryPanelShowsCardsWithPreviewsAndAvailability) {
    auto page = environment.makePage(server.port());
    // The section is opened while the history is still empty, so the placeholder is checked before
    // any device is stored.
    page->findChild<QPushButton *>(QStringLiteral("navButton1"))->click();
    EXPECT_NE(page->findChild<QWidget *>(QStringLiteral("emptyConnectionHistory")), nullptr);

    ConnectionHistoryStore store(environment.storeDirectory());
    const QString ids[] = {QStringLiteral("100200300"), QStringLiteral("400500600"), QStringLiteral("700800900"),
                           QStringLiteral("111000222")};
    for (const QString &id : ids) store.remember(id, QString(), false);
    // The arguments run name, group, ID, favourite. The first three are all strings, so a mix-up
    // would still compile. The second device is made the favourite, so it can only come first
    // through the favourite rule, not by being newest or oldest.
    store.updateDevice(QStringLiteral("Oficina central"), QStringLiteral("Trabajo"), ids[1], true);
    // A preview of one device: a 320 x 180 picture in two colours.
    QByteArray rgba(320 * 180 * 4, char(0));
    // i counts pixels and i * 4 is the pixel's first byte. i % 320 is the column: columns 0 to 159
    // get the first colour and 160 to 319 the second, so pixel 200 falls in the right half of the
    // top row.
    for (int i = 0; i < 320 * 180; ++i) {
        rgba[i * 4] = char(i % 320 < 160 ? 230 : 30);
        rgba[i * 4 + 1] = char(120);
        rgba[i * 4 + 2] = char(i % 320 < 160 ? 40 : 220);
        rgba[i * 4 + 3] = char(255);
    }
    ASSERT_TRUE(DevicePreviewStore::writePreview(ids[0], rgba, 320, 180, environment.storeDirectory()));

    // One of the devices is online: its dot turns green after the refresh.
    HostChannel presence(QStringLiteral("127.0.0.1"), server.port());
    // The channel registers as the third device and stays open until the end of the test. It is
    // connected before start() so that the page's first check can already find it online.
    runTask(presence.connect([](const QString &) {}, [](const IncomingSession &) {}, ids[2]));
    page->start();
    // An empty optional is not equal to true, so this also waits through the time when nothing is
    // known yet.
    ASSERT_TRUE(spinUntil([&] { return page->controller().availability(ids[2]) == true; }));
    // Equal to false means a definite offline answer; an empty optional would fail here.
    EXPECT_EQ(page->controller().availability(ids[0]), false);

    const auto cards = shownCards(*page);
    ASSERT_EQ(cards.size(), 4);
    EXPECT_EQ(cards[0]->entry().id, ids[1]) << "favourites first";
    for (auto *card : cards) {
        EXPECT_GE(card->width(), 236);
        EXPECT_LE(card->width(), 340);
        // The height follows from the width, and the small tolerance absorbs rounding to whole
        // pixels.
        EXPECT_NEAR(double(card->width()) / card->height(), ConnectionHistoryCard::kAspectRatio, 0.02);
        // Exactly one device was given a picture, so the other three cards must report none.
        EXPECT_EQ(card->hasPreview(), card->entry().id == ids[0]);
        EXPECT_EQ(card->statusDot()->toolTip(), ConnectionHistoryCard::availabilityTip(page->controller().availability(card->entry().id)));
        EXPECT_EQ(card->menuButton()->toolTip(), QStringLiteral("Opciones del equipo"));
    }
    QStringList entries;
    // Text and data are joined so that one comparison checks both, along with the order. The order
    // matters, because the tests pick the remove action by its index, 2.
    for (QAction *action : cards[0]->menuButton()->menu()->actions()) entries << action->text() + QLatin1Char('=') + action->data().toString();
    EXPECT_EQ(entries, (QStringList{QStringLiteral("Conectar=connect"), QStringLiteral("Editar equipo=edit"),
                                    QStringLiteral("Quitar de recientes=remove")}));
    // The gap between the right edge of the first card and the left edge of the second; it needs
    // at least two cards in a row.
    EXPECT_EQ(cards[1]->x() - cards[0]->x() - cards[0]->width(), 16);
    saveScreenshot(*page, QStringLiteral("history"));

    // "Quitar de recientes" drops the device without asking.
    cards[3]->menuButton()->menu()->actions().at(2)->trigger();
    ASSERT_TRUE(spinUntil([&] { return page->controller().history().size() == 3; }));
    // The cards are collected again because the earlier list still holds a pointer to the removed
    // device's card.
    EXPECT_EQ(shownCards(*page).size(), 3);
    presence.close();
}

TEST_F(HomeScreensTest, AnOpenCardMenuSurvivesRefreshesAndActsOnItsDevice) {
    ConnectionHistoryStore store(environment.storeDirectory());
    const QString kept = QStringLiteral("100200300");
    const QString other = QStringLiteral("400500600");
    // The device under test is remembered last and there are no favourites, so its card is
    // expected first; the check of the entry's ID below confirms it.
    store.remember(other, QString(), false);
    store.remember(kept, QString(), false);
    auto page = environment.makePage(server.port());
    page->findChild<QPushButton *>(QStringLiteral("navButton1"))->click();
    page->start();
    ASSERT_TRUE(spinUntil([&] { return page->controller().availability(kept).has_value(); }));
    ASSERT_EQ(shownCards(*page).size(), 2);
    // A QPointer turns null when its object is deleted, so a rebuilt card or menu shows up as a
    // failed check instead of a dangling pointer.
    QPointer<ConnectionHistoryCard> card = shownCards(*page).at(0);
    ASSERT_EQ(card->entry().id, kept);
    EXPECT_EQ(card->statusDot()->toolTip(), QStringLiteral("Equipo desconectado"));
    QPointer<QMenu> menu = card->menuButton()->menu();
    // popup() returns at once, while exec() would block here until the menu closed. The button's
    // corner is converted to screen coordinates, which popup() expects.
    menu->popup(card->mapToGlobal(card->menuButton()->geometry().bottomLeft()));
    ASSERT_TRUE(spinUntil([&] { return menu->isVisible(); }));

    // The device comes online: the 20-second refresh, a presence change and a reload of the
    // history (as when a session window ends, here with a third device added) all redraw.
    HostChannel presence(QStringLiteral("127.0.0.1"), server.port());
    // The card showed the device as offline before, so the tooltip can only change if a redraw
    // really updates it.
    runTask(presence.connect([](const QString &) {}, [](const IncomingSession &) {}, kept));
    // Called directly so that the test need not wait for the timer.
    runTask(page->controller().refreshDeviceAvailability());
    // Emitted by hand to force a redraw when the history itself has not changed.
    emit page->controller().changed();
    ConnectionHistoryStore(environment.storeDirectory()).remember(QStringLiteral("700800900"), QString(), false);
    // The reload brings in the third device, so the cards have to be rearranged while the menu is
    // open.
    runTask(page->controller().loadConnectionHistory());
    ASSERT_TRUE(spinUntil([&] { return page->controller().availability(kept) == true; }));
    spinFor(100ms); // deferred deletions, if any, run here

    ASSERT_FALSE(card.isNull()) << "the card was rebuilt";
    ASSERT_FALSE(menu.isNull());
    // The menu belongs to the card's button, so it can only stay open if the redraws keep the card
    // and the button alive.
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(card->statusDot()->toolTip(), QStringLiteral("Equipo activo")) << "updated in place";
    EXPECT_EQ(shownCards(*page).size(), 3);

    // The open menu still acts on the device it was opened for, wherever its card now stands.
    menu->actions().at(2)->trigger();
    // Three devices were stored, so two remain: the other one and the one added while the menu was
    // open.
    ASSERT_TRUE(spinUntil([&] { return page->controller().history().size() == 2; }));
    for (const auto &entry : page->controller().history()) EXPECT_NE(entry.id, kept);
    EXPECT_EQ(shownCards(*page).size(), 2);
    presence.close();
}

} // namespace
} // namespace ostrel::test
