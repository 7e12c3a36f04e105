/*
 * Exercises the store of unattended-access passwords against real files and the real core's
 * protection. Each test works in a temporary APPDATA, which holds both the access file and the key
 * that protects it, so the variable must be set before the core and the protector are used.
 * Passwords travel from savePassword through the protector into a JSON file as base64, keyed by
 * nine-digit id, and loadPassword goes the other way. Some tests write or read that JSON directly,
 * to check the layout on disk and how damaged or older content is treated.
 */
#include "core/unattended_access_store.h"

#include "base/errors.h"
#include "core/connection_history_store.h"
#include "core/native_desktop_core.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

namespace ostrel {
namespace {

// kIdA sorts before kIdB. QJsonObject returns its keys sorted, so the key lists expected below
// depend on these values.
const QString kIdA = QStringLiteral("123456789");
const QString kIdB = QStringLiteral("987654321");

// The real core's per-user protection, with its key file in a temporary APPDATA.
class UnattendedAccessStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_appData.isValid());
        m_previousAppData = qgetenv("APPDATA");
        qputenv("APPDATA", m_appData.path().toUtf8());
        m_core = NativeDesktopCore::tryLoad();
        ASSERT_NE(m_core, nullptr) << "the native core must be built beside the test";
        m_protector = std::make_shared<NativeSecretProtector>(*m_core);
        m_directory = QDir(m_appData.path()).filePath(QStringLiteral("OstrelDesk"));
    }
    void TearDown() override { qputenv("APPDATA", m_previousAppData); }

    // Gives a new store over the same folder at every call, so what one call saved reaches the
    // next only through the file.
    UnattendedAccessStore store() { return UnattendedAccessStore(m_directory, m_protector); }

    // A file that is missing or holds no JSON object gives an empty object, so a later check fails
    // on its value instead of crashing.
    QJsonObject fileObject() {
        QFile file(store().accessFile());
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    // Replaces the whole file. The folder is made first because a test may call this before any
    // store has written, and the file is flushed and closed when the function returns, before a
    // store reads it.
    void writeFile(const QByteArray &content) {
        QDir().mkpath(m_directory);
        QFile file(store().accessFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // Builds the stored form of a password, its UTF-8 bytes protected and then put in base64, so
    // that tests can write files by hand which a store can open.
    QString protectedBase64(const QString &password) {
        return QString::fromLatin1(m_protector->protect(password.toUtf8()).toBase64());
    }

    QTemporaryDir m_appData;
    QByteArray m_previousAppData;
    std::unique_ptr<NativeDesktopCore> m_core;
    std::shared_ptr<SecretProtector> m_protector;
    QString m_directory;
};

TEST_F(UnattendedAccessStoreTest, SavesPerIdAndClearsDownToNoFile) {
    auto access = store();
    access.savePassword(kIdA, QStringLiteral("clave-a-1"));
    access.savePassword(kIdB, QStringLiteral("clave-b-2"));
    EXPECT_EQ(access.loadPassword(kIdA), QStringLiteral("clave-a-1"));
    EXPECT_EQ(access.loadPassword(kIdB), QStringLiteral("clave-b-2"));

    const QJsonObject written = fileObject();
    EXPECT_EQ(written.value(QStringLiteral("version")).toInt(), 2);
    const QJsonObject members = written.value(QStringLiteral("protected_passwords")).toObject();
    EXPECT_EQ(members.keys(), (QStringList{kIdA, kIdB}));
    QFile raw(access.accessFile());
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const QByteArray bytes = raw.readAll();
    EXPECT_FALSE(bytes.contains("clave")) << "passwords are never written in clear";
    // The JSON is written in compact form. Base64 contains neither spaces nor line feeds, so
    // either of them would come from formatting.
    EXPECT_FALSE(bytes.contains(' ') || bytes.contains('\n'));

    access.clear(kIdA);
    EXPECT_EQ(access.loadPassword(kIdA), std::nullopt);
    EXPECT_EQ(access.loadPassword(kIdB), QStringLiteral("clave-b-2"));
    access.clear(kIdB);
    // Removing the last password removes the file as well, rather than leaving an empty list
    // behind.
    EXPECT_FALSE(QFile::exists(access.accessFile()));
    access.clear(kIdB); // no file: still fine
    access.clear(QStringLiteral("12345")); // invalid ID: nothing happens
}

TEST_F(UnattendedAccessStoreTest, PasswordAndIdRules) {
    auto access = store();
    // Five characters is the longest length refused; the six of "123456" are accepted further
    // down.
    for (const QString &password : {QStringLiteral("12345"), QString()}) {
        try {
            access.savePassword(kIdA, password);
            // FAIL records the failure and returns from the test; it throws nothing, so the
            // handler below cannot swallow it.
            FAIL() << "accepted " << password.toStdString();
        } catch (const ArgumentError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("Mínimo seis caracteres."));
        }
    }
    EXPECT_THROW(access.savePassword(QStringLiteral("12345678"), QStringLiteral("123456")), ArgumentError);
    EXPECT_THROW(access.savePassword(QStringLiteral("123456789\n"), QStringLiteral("123456")), ArgumentError);
    // All the refused calls must fail before anything reaches the disk.
    EXPECT_FALSE(QFile::exists(access.accessFile()));
    access.savePassword(kIdA, QStringLiteral("123456"));
    EXPECT_EQ(access.loadPassword(kIdA), QStringLiteral("123456"));
    // A malformed id raises an error when saving but simply finds nothing when loading.
    EXPECT_EQ(access.loadPassword(QStringLiteral("12345678")), std::nullopt);
}

TEST_F(UnattendedAccessStoreTest, WithoutProtectorNothingLoadsAndSavingFails) {
    // A password that could be read is saved first, so the empty result below comes from the
    // missing protector and not from a missing file.
    store().savePassword(kIdA, QStringLiteral("secreto"));
    UnattendedAccessStore unprotected(m_directory, nullptr);
    EXPECT_FALSE(unprotected.hasProtector());
    EXPECT_EQ(unprotected.loadPassword(kIdA), std::nullopt);
    try {
        unprotected.savePassword(kIdA, QStringLiteral("secreto"));
        FAIL();
    } catch (const OstrelError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("El cifrado seguro de este equipo no está disponible."));
    }
}

TEST_F(UnattendedAccessStoreTest, OlderLayoutIsReadForAnyIdAndConverted) {
    const QString base64 = protectedBase64(QStringLiteral("permanente"));
    // The older layout holds a single password without an id. The first valid id that asks for it
    // receives it.
    writeFile(QJsonDocument(QJsonObject{{QStringLiteral("protected_password"), base64}}).toJson());
    auto access = store();
    EXPECT_EQ(access.loadPassword(kIdB), QStringLiteral("permanente"));
    const QJsonObject converted = fileObject();
    EXPECT_EQ(converted.value(QStringLiteral("version")).toInt(), 2);
    EXPECT_FALSE(converted.contains(QStringLiteral("protected_password")));
    // Loading rewrote the file: the password now belongs to kIdB alone, with its protected text
    // carried over unchanged. That is why kIdA finds nothing afterwards.
    EXPECT_EQ(converted.value(QStringLiteral("protected_passwords")).toObject(),
              (QJsonObject{{kIdB, base64}}));
    EXPECT_EQ(access.loadPassword(kIdA), std::nullopt);
}

TEST_F(UnattendedAccessStoreTest, BadMembersAndBadFilesReadAsNothing) {
    const QString good = protectedBase64(QStringLiteral("valida1"));
    // One good member among four bad ones: an id of eight digits, an id with a trailing line feed,
    // a number in place of a text, and a text that is not base64. The bad ones must not keep the
    // good one from loading.
    writeFile(QJsonDocument(QJsonObject{
                                {QStringLiteral("version"), 2},
                                {QStringLiteral("protected_passwords"),
                                 QJsonObject{{kIdA, good},
                                             {QStringLiteral("12345678"), good},
                                             {QStringLiteral("111111111\n"), good},
                                             {kIdB, 42},
                                             {QStringLiteral("555555555"), QStringLiteral("no base64!")}}},
                            })
                  .toJson());
    auto access = store();
    EXPECT_EQ(access.loadPassword(kIdA), QStringLiteral("valida1"));
    EXPECT_EQ(access.loadPassword(kIdB), std::nullopt);
    EXPECT_EQ(access.loadPassword(QStringLiteral("555555555")), std::nullopt);
    // The next write keeps only well-formed members.
    access.savePassword(QStringLiteral("111111111"), QStringLiteral("otra-clave"));
    // Well-formed here means a nine-digit id with a text value. The eight-digit id, the id with
    // the line feed and the number are gone, but 555555555 stays although its text cannot be
    // opened, since the write does not test that.
    EXPECT_EQ(fileObject().value(QStringLiteral("protected_passwords")).toObject().keys(),
              (QStringList{QStringLiteral("111111111"), kIdA, QStringLiteral("555555555")}));

    // Text that is not JSON, JSON that is not an object, and an empty file must all read as no
    // password, without an exception.
    for (const QByteArray &content : {QByteArray("not json"), QByteArray("[1,2]"), QByteArray()}) {
        writeFile(content);
        EXPECT_EQ(store().loadPassword(kIdA), std::nullopt);
    }
}

TEST_F(UnattendedAccessStoreTest, AnotherUsersProtectedFormIsIgnored) {
    store().savePassword(kIdA, QStringLiteral("de-otro-usuario"));
    // A different key file stands for another user: the protected form no longer opens.
    QTemporaryDir otherUser;
    // Only the place of the key changes. The store keeps using m_directory, so it reads the same
    // access file with another key.
    qputenv("APPDATA", otherUser.path().toUtf8());
    EXPECT_EQ(store().loadPassword(kIdA), std::nullopt);
    qputenv("APPDATA", m_appData.path().toUtf8());
    // The failed load must leave the file untouched: with the first key back in place, the
    // password opens again.
    EXPECT_EQ(store().loadPassword(kIdA), QStringLiteral("de-otro-usuario"));
}

} // namespace
} // namespace ostrel
