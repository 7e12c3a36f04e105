// The connection history and device preview stores against real files in a temporary APPDATA,
// with the native core's real per-user protection.
#include "base/errors.h"
#include "core/connection_history_store.h"
#include "core/device_preview_store.h"
#include "core/native_desktop_core.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace ostrel::test {
namespace {

// Runs two file-backed stores against a fresh temporary folder that APPDATA names, and compares
// what they report with the bytes on disk. The history tests write history.json by hand or through
// a store, then read it back raw or through a second store, which shows what was really saved and
// not just held in memory. The preview tests save generated frames and open the resulting PNG
// files. Both fixtures set APPDATA before a test asks for a store or a path, and unset it
// afterwards.
class HistoryStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        qputenv("APPDATA", m_home.path().toUtf8());
        m_core = NativeDesktopCore::tryLoad();
        ASSERT_TRUE(m_core) << "the native core did not load";
    }
    void TearDown() override { qunsetenv("APPDATA"); }

    // Each call builds a new store that has to read its records from disk. With `protector` false
    // it gets a null protector: plain records still work, but saving a password is refused.
    ConnectionHistoryStore store(bool protector = true)
    {
        return ConnectionHistoryStore(ConnectionHistoryStore::defaultDirectory(),
                                      protector ? std::make_shared<NativeSecretProtector>(*m_core) : nullptr);
    }
    QString historyFile() const { return m_home.filePath(QStringLiteral("OstrelDesk/history.json")); }
    // Replaces the whole file, since WriteOnly truncates. A failed ASSERT here returns from this
    // helper only; the calling test goes on.
    void writeHistory(const QByteArray &json)
    {
        QDir().mkpath(m_home.filePath(QStringLiteral("OstrelDesk")));
        QFile file(historyFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(json);
    }
    // A file that cannot be opened reads as empty, just like one with no content.
    QByteArray readHistory() const
    {
        QFile file(historyFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static QStringList ids(const std::vector<ConnectionHistoryEntry> &entries)
    {
        QStringList result;
        for (const auto &entry : entries)
            result << entry.id;
        return result;
    }

    // Declared before the core, so it is destroyed after it and the folder outlives the core.
    QTemporaryDir m_home;
    std::unique_ptr<NativeDesktopCore> m_core;
};

TEST_F(HistoryStoreTest, LoadsOnlyWellFormedRecordsAndOrdersFavouritesFirstThenNewest)
{
    // In a raw string the `\n` of the fifth record reaches the JSON parser as an escape, so that
    // ID is nine digits plus a line break. A wrong type in `group` or `is_favorite` only resets
    // that field, while one in `protected_password` discards the whole record.
    writeHistory(R"({"version":2,"connections":[
        {"id":"111111111","last_connected_at":"2026-03-05T14:07:09.123Z"},
        {"id":"222222222","last_connected_at":"2026-02-01T10:00:00Z","is_favorite":true},
        {"id":"333333333","last_connected_at":"2026-03-05T14:08:00.000123Z","display_name":"Oficina","group":7},
        {"id":"44444444","last_connected_at":"2026-03-05T14:07:09Z"},
        {"id":"444444444\n","last_connected_at":"2026-03-05T14:07:09Z"},
        {"id":"555555555","last_connected_at":"ayer"},
        {"id":"666666666","last_connected_at":"2026-03-05T14:07:09Z","protected_password":5},
        {"id":777777777,"last_connected_at":"2026-03-05T14:07:09Z"},
        "888888888",
        {"id":"999999999","last_connected_at":"2026-03-05T15:07:09+02:00","is_favorite":"yes"}
    ]})");
    const auto entries = store().load();
    // 222222222 is the oldest but a favourite, so it leads. The others go by instant, not by clock
    // text: 14:08:00, 14:07:09.123, and last 15:07:09+02:00, which is 13:07:09 UTC.
    EXPECT_EQ(ids(entries), (QStringList{"222222222", "333333333", "111111111", "999999999"}));
    EXPECT_EQ(entries[1].displayName, "Oficina");
    EXPECT_EQ(entries[1].group, "");
    EXPECT_FALSE(entries[3].isFavorite);
    EXPECT_EQ(entries[3].lastConnectedAt.toUTC(), QDateTime(QDate(2026, 3, 5), QTime(13, 7, 9), Qt::UTC));
    // Nothing is written back at load.
    EXPECT_TRUE(readHistory().contains("44444444"));
}

TEST_F(HistoryStoreTest, MalformedFilesReadAsEmpty)
{
    // In turn: an empty file, text that is not JSON, an array as root, and `connections` as an
    // object, absent, and as a string.
    const QByteArray cases[] = {"", "not json", "[]", R"({"connections":{}})", R"({"version":2})",
                                R"({"connections":"111111111"})"};
    for (const QByteArray &json : cases) {
        writeHistory(json);
        EXPECT_TRUE(store().load().empty()) << json.constData();
    }
}

TEST_F(HistoryStoreTest, RememberKeepsOneRecordWithTheUsersDetailsAndWritesOmittedKeysOut)
{
    auto history = store();
    history.remember(QStringLiteral("123456789"), QStringLiteral("secreto1"), true);
    // The three leading blanks go before the cut to 60 characters; cutting first would leave only
    // 57 letters. The group is nothing but blanks, so it ends up empty and its key is not written.
    history.updateDevice(QStringLiteral("   ") + QString(70, QLatin1Char('n')), QStringLiteral("  "),
                         QStringLiteral("123456789"), true);
    history.remember(QStringLiteral("987654321"), QString(), false);
    // Remembering a known ID updates its record: the name and favourite mark set above survive,
    // while the saved password goes because this call does not ask to save one.
    const auto entries = history.remember(QStringLiteral("123456789"), QStringLiteral("otra"), false);

    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, "123456789"); // favourite first
    EXPECT_EQ(entries[0].displayName, QString(60, QLatin1Char('n')));
    EXPECT_TRUE(entries[0].isFavorite);
    EXPECT_FALSE(entries[0].hasSavedPassword); // remembered again without saving: dropped

    const QByteArray file = readHistory();
    // The trimmed name has no blanks, so a space or line break could only come from indented JSON.
    EXPECT_FALSE(file.contains(' ') || file.contains('\n'));
    const QJsonObject root = QJsonDocument::fromJson(file).object();
    EXPECT_EQ(root.value("version").toInt(), 2);
    const QJsonArray connections = root.value("connections").toArray();
    ASSERT_EQ(connections.size(), 2);
    const QJsonObject plain = connections[1].toObject();
    // QJsonObject returns its keys sorted, so this proves which keys exist but not their order in
    // the file. The order is checked on the raw bytes below.
    EXPECT_EQ(plain.keys(), (QStringList{"id", "last_connected_at"}));
    // Exactly three fraction digits and a Z: times are stored in UTC with milliseconds.
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$")
                    .match(plain.value("last_connected_at").toString())
                    .hasMatch());
    // Keys in the documented order: id, last_connected_at, display_name, is_favorite.
    EXPECT_LT(file.indexOf("\"last_connected_at\""), file.indexOf("\"display_name\""));
    EXPECT_LT(file.indexOf("\"display_name\""), file.indexOf("\"is_favorite\""));
    EXPECT_FALSE(file.contains("\"group\""));
}

TEST_F(HistoryStoreTest, SavedPasswordsAreProtectedReadBackAndCleared)
{
    auto history = store();
    history.remember(QStringLiteral("123456789"), QString::fromUtf8("contraseña"), true);
    const QByteArray file = readHistory();
    // Only the part before the ñ is searched for, so the check does not depend on how that letter
    // would be encoded.
    EXPECT_FALSE(file.contains("contrase"));
    const QString stored = QJsonDocument::fromJson(file)["connections"][0]["protected_password"].toString();
    EXPECT_FALSE(QByteArray::fromBase64(stored.toLatin1()).isEmpty());
    // A new store has nothing in memory, so the password must come from the file and survive the
    // round trip with its ñ intact.
    EXPECT_EQ(store().passwordFor(QStringLiteral("123456789")), QString::fromUtf8("contraseña"));

    // Damaged protected text: no password, record unchanged.
    QByteArray damaged = file;
    // The replacement, QUFBQQ==, is still valid JSON text and valid Base64. The failure therefore
    // comes from removing the protection, not from parsing the file.
    damaged.replace(stored.toLatin1(), QByteArray("AAAA").toBase64());
    writeHistory(damaged);
    EXPECT_EQ(store().passwordFor(QStringLiteral("123456789")), std::nullopt);
    // Puts the intact record back so that the clearing below starts from a password that can be
    // read.
    writeHistory(file);

    const auto entries = store().clearSavedPassword(QStringLiteral("123456789"));
    EXPECT_FALSE(entries[0].hasSavedPassword);
    EXPECT_FALSE(readHistory().contains("protected_password"));
}

TEST_F(HistoryStoreTest, RefusalsLeaveTheFileUnchanged)
{
    auto history = store(false);
    history.remember(QStringLiteral("123456789"), QString(), false);
    const QByteArray before = readHistory();
    // One ID is a digit short; the other has nine digits and a trailing line break, which a
    // pattern ending in a plain `$` would accept.
    for (const QString &id : {QStringLiteral("12345678"), QStringLiteral("123456789\n")}) {
        try {
            history.remember(id, QString(), false);
            ADD_FAILURE() << "accepted the ID " << id.toStdString();
        } catch (const ArgumentError &error) {
            EXPECT_EQ(error.message(), QString::fromUtf8("Debe tener nueve dígitos."));
        }
    }
    try {
        // The ID is already on record, so the refusal must come before the record is touched: a
        // new connection time alone would make the byte comparison below fail.
        history.remember(QStringLiteral("123456789"), QStringLiteral("secreto"), true);
        ADD_FAILURE() << "a password was saved without protection";
    } catch (const OstrelError &error) {
        EXPECT_EQ(error.message(), QString::fromUtf8("El cifrado seguro de este equipo no está disponible."));
    }
    EXPECT_EQ(readHistory(), before);
    EXPECT_EQ(history.passwordFor(QStringLiteral("123456789")), std::nullopt);
}

TEST_F(HistoryStoreTest, RemoveRewritesTheFileAndUpdateOfAnUnknownDeviceWritesNothing)
{
    auto history = store();
    history.remember(QStringLiteral("123456789"), QString(), false);
    // With the file gone, its mere existence tells whether a call wrote. The store still holds
    // 123456789 in memory.
    QFile::remove(historyFile());
    history.updateDevice(QStringLiteral("Casa"), QString(), QStringLiteral("111111111"), false);
    EXPECT_FALSE(QFile::exists(historyFile()));
    // Removing an ID that is not on record still saves. The rewritten file gets 123456789 from
    // memory, as there was no file to read it from.
    history.remove(QStringLiteral("111111111"));
    EXPECT_TRUE(QFile::exists(historyFile()));
    EXPECT_TRUE(readHistory().contains("123456789"));
}

// The mend: a long-lived store (the main window's) reloads after a session window cleared a
// saved password, and its next change does not bring the password back.
TEST_F(HistoryStoreTest, LoadRereadsTheFileSoAClearedPasswordIsNotWrittenBack)
{
    auto mainWindow = store();
    mainWindow.remember(QStringLiteral("123456789"), QStringLiteral("secreto1"), true);
    store().clearSavedPassword(QStringLiteral("123456789")); // the session window's own store
    const auto reloaded = mainWindow.load();
    EXPECT_FALSE(reloaded[0].hasSavedPassword);
    mainWindow.updateDevice(QStringLiteral("Casa"), QString(), QStringLiteral("123456789"), false);
    EXPECT_FALSE(readHistory().contains("protected_password"));
}

TEST_F(HistoryStoreTest, AnUnwritableFolderFailsTheChange)
{
    QFile blocker(m_home.filePath(QStringLiteral("OstrelDesk")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    EXPECT_THROW(store().remember(QStringLiteral("123456789"), QString(), false), OstrelError);
}

// Needs no native core, since previews are stored without protection. `saveRgba` finds its folder
// through APPDATA, while `writePreview` is handed one and reports success as a bool.
class PreviewStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        qputenv("APPDATA", m_home.path().toUtf8());
    }
    void TearDown() override { qunsetenv("APPDATA"); }
    // Builds tightly packed RGBA, four bytes a pixel, with red rising from left to right and green
    // from top to bottom. At width 320, x = 0 gives red 0 and x = 319 gives 255. The `max(1, …)`
    // keeps a one-pixel side from dividing by zero.
    static QByteArray gradient(int width, int height)
    {
        QByteArray rgba(qsizetype(width) * height * 4, Qt::Uninitialized);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                char *p = rgba.data() + (qsizetype(y) * width + x) * 4;
                p[0] = char(x * 255 / std::max(1, width - 1));
                p[1] = char(y * 255 / std::max(1, height - 1));
                p[2] = char(0x40);
                p[3] = char(0xff);
            }
        return rgba;
    }
    QTemporaryDir m_home;
};

TEST_F(PreviewStoreTest, SavesScaledPngsNamedAfterTheDevice)
{
    struct Case {
        int width, height;
        QSize expected;
    };
    // Each side is limited on its own, width to 480 and height to 270, without keeping the
    // proportions: 1280x1024 becomes 480x270 and 100x2000 becomes 100x270. Smaller frames are not
    // enlarged.
    const Case cases[] = {{1920, 1080, {480, 270}}, {1280, 1024, {480, 270}}, {320, 200, {320, 200}}, {1, 1, {1, 1}},
                          {100, 2000, {100, 270}}};
    for (const Case &c : cases) {
        // The same ID serves every case, so each save has to replace the previous picture; a
        // leftover would show the wrong size.
        const QString id = QStringLiteral("123456789");
        DevicePreviewStore::saveRgba(id, gradient(c.width, c.height), c.width, c.height);
        // The save may still be running when `saveRgba` returns; reading the file before this wait
        // could find it missing or old.
        DevicePreviewStore::waitForPendingSaves();
        const QString path = DevicePreviewStore::fileFor(id);
        EXPECT_EQ(path, m_home.filePath(QStringLiteral("OstrelDesk/previews/123456789.png")));
        const QImage image(path);
        ASSERT_FALSE(image.isNull()) << c.width << "x" << c.height;
        EXPECT_EQ(image.size(), c.expected) << c.width << "x" << c.height;
        // The picture is the frame, not a blank: its left column is dark red, its right bright.
        if (c.width > 1)
            EXPECT_GT(qRed(image.pixel(image.width() - 1, 0)), qRed(image.pixel(0, 0)) + 100);
    }
}

TEST_F(PreviewStoreTest, RefusedInputsAndUnwritableFoldersWriteNothing)
{
    const QString folder = m_home.filePath(QStringLiteral("OstrelDesk"));
    EXPECT_FALSE(DevicePreviewStore::writePreview("12345678", gradient(4, 4), 4, 4, folder));
    EXPECT_FALSE(DevicePreviewStore::writePreview("123456789\n", gradient(4, 4), 4, 4, folder));
    EXPECT_FALSE(DevicePreviewStore::writePreview("123456789", gradient(4, 4), 0, 4, folder));
    EXPECT_FALSE(DevicePreviewStore::writePreview("123456789", gradient(4, 4), 4, 0, folder));
    // Eight bytes where a 4x4 frame needs 4 * 4 * 4 = 64.
    EXPECT_FALSE(DevicePreviewStore::writePreview("123456789", QByteArray(8, 0), 4, 4, folder));
    // Refused input must be turned away before a folder is created, not just before the picture is
    // written.
    EXPECT_FALSE(QDir(folder).exists());

    QDir().mkpath(folder);
    // A plain file named `previews` stops that folder from being made. The input is valid this
    // time, so only the disk can cause the failure.
    QFile blocker(folder + QStringLiteral("/previews"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(DevicePreviewStore::writePreview("123456789", gradient(4, 4), 4, 4, folder));
}

} // namespace
} // namespace ostrel::test
