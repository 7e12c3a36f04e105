// Per-user secret protection through the binding, under a temporary APPDATA.
#include "native_test_support.h"

#include "base/errors.h"

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace ostrel::test {
namespace {

class NativeSecretTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        useAppData(m_home.path());
        m_core = loadCore();
        ASSERT_TRUE(m_core);
    }
    void TearDown() override { unsetenv("APPDATA"); }

    static void useAppData(const QString &folder)
    {
        setenv("APPDATA", folder.toLocal8Bit().constData(), 1);
    }
    QString keyFile() const { return m_home.filePath(QStringLiteral("OstrelDesk/secret.key")); }

    QString unprotectFailure(const QByteArray &form) { return test::unprotectFailure(*m_core, form); }

    QTemporaryDir m_home;
    std::unique_ptr<NativeDesktopCore> m_core;
};

TEST_F(NativeSecretTest, RoundTripsAndCreatesAPrivateKeyFile)
{
    const QByteArray secrets[] = {QByteArray("x"), QStringLiteral("contraseña €").toUtf8(),
                                  QByteArray("\0\1\2\3\xff", 5), QByteArray(5000, 'k')};
    for (const QByteArray &secret : secrets) {
        const QByteArray form = m_core->protectSecret(secret);
        EXPECT_EQ(form.size(), secret.size() + 29) << "version, nonce, ciphertext, tag";
        // A short secret may appear in 29 random bytes by chance (one byte: about one run in
        // nine); from eight bytes on, a chance match is below 2^-58, so the check always holds.
        if (secret.size() >= 8)
            EXPECT_FALSE(form.contains(secret));
        EXPECT_EQ(m_core->unprotectSecret(form), secret);
        EXPECT_NE(m_core->protectSecret(secret), form) << "fresh nonce each time";
    }
    struct stat info;
    ASSERT_EQ(stat(QFile::encodeName(keyFile()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
}

TEST_F(NativeSecretTest, TamperedOrForeignFormsFailWithTheSpanishMessage)
{
    const QByteArray form = m_core->protectSecret(QByteArray("secreto"));
    const QString notAuthentic =
        QStringLiteral("No fue posible recuperar la contraseña guardada (código 11).");
    // Every byte matters: the version, the nonce, the ciphertext and the tag.
    for (int i = 0; i < form.size(); ++i) {
        QByteArray damaged = form;
        damaged[i] = char(damaged[i] ^ 0x20);
        EXPECT_EQ(unprotectFailure(damaged), notAuthentic) << "byte " << i;
    }
    EXPECT_EQ(unprotectFailure(form.left(form.size() - 1)), notAuthentic);
    EXPECT_EQ(unprotectFailure(form.left(10)), notAuthentic);
    EXPECT_EQ(unprotectFailure(QByteArray()),
              QStringLiteral("No fue posible recuperar la contraseña guardada (código 3)."));

    // Another user has another key file: their core cannot read ours.
    QTemporaryDir otherUser;
    useAppData(otherUser.path());
    EXPECT_EQ(unprotectFailure(form), notAuthentic);
    useAppData(m_home.path());
    EXPECT_EQ(m_core->unprotectSecret(form), QByteArray("secreto"));
}

TEST_F(NativeSecretTest, RefusesAnEmptySecretAndAKeyFileOthersCanRead)
{
    try {
        m_core->protectSecret(QByteArray());
        FAIL() << "an empty secret was protected";
    } catch (const OstrelError &error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("No fue posible proteger la contraseña en este equipo (código 3)."));
    }
    const QByteArray form = m_core->protectSecret(QByteArray("abc"));
    ASSERT_EQ(chmod(QFile::encodeName(keyFile()).constData(), 0644), 0);
    try {
        m_core->protectSecret(QByteArray("abc"));
        FAIL() << "a key file readable by others was used";
    } catch (const OstrelError &error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("No fue posible proteger la contraseña en este equipo (código 9)."));
    }
    EXPECT_EQ(unprotectFailure(form),
              QStringLiteral("No fue posible recuperar la contraseña guardada (código 9)."));
    // The key itself is kept, so fixing the permission brings the secrets back.
    ASSERT_EQ(chmod(QFile::encodeName(keyFile()).constData(), 0600), 0);
    EXPECT_EQ(m_core->unprotectSecret(form), QByteArray("abc"));
}

} // namespace
} // namespace ostrel::test
