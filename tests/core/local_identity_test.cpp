/*
 * Checks the identity that a provider derives from an environment and a host name. The provider
 * joins the host and a user name into one text and hashes it, then reduces the hash to a
 * nine-digit peer id, unless OSTRELDESK_PEER_ID holds a usable one. The environments are built in
 * memory, so the variables of the machine running the tests play no part. Expected hashes come
 * from a separate slow computation, while the id tests rely on fnv1a itself, so the hash test has
 * to hold for them to mean much.
 */
#include "core/local_identity.h"

#include <gtest/gtest.h>

#include <QSet>

namespace ostrel {
namespace {

// Starts from an empty environment, so a variable left out is absent, which the provider treats
// differently from one that is present but empty.
QProcessEnvironment environmentWith(std::initializer_list<std::pair<QString, QString>> values) {
    QProcessEnvironment environment;
    for (const auto &[name, value] : values) environment.insert(name, value);
    return environment;
}

// Reference FNV-1a reduced to 31 bits, computed the slow way for comparison.
std::uint32_t referenceHash(const std::u16string &units) {
    // The start value is not reduced, so empty input returns it whole with bit 31 set: 2166136261
    // is the 0x811C9DC5 expected below for an empty text.
    std::uint64_t h = 2166136261u;
    // The product cannot overflow: h stays below 2^32 and the factor is below 2^25, so 64 bits are
    // enough.
    for (char16_t u : units) h = ((h ^ u) * 16777619ull) % (1ull << 31);
    return static_cast<std::uint32_t>(h);
}

TEST(BootstrapIdentityProvider, HashesUtf16CodeUnitsNotUtf8Bytes) {
    // The accented letters are one UTF-16 unit but two UTF-8 bytes each, and the emoji is a
    // surrogate pair against four bytes, so the two ways of hashing see different input.
    const std::u16string text = u"équipo-\u00F1:user\U0001F600";
    const QString qtext = QString::fromStdU16String(text);
    EXPECT_EQ(BootstrapIdentityProvider::fnv1a(qtext), referenceHash(text));
    // Hashing the UTF-8 bytes instead would give another value.
    const QByteArray utf8 = qtext.toUtf8();
    std::u16string bytesAsUnits(utf8.begin(), utf8.end());
    EXPECT_NE(BootstrapIdentityProvider::fnv1a(qtext), referenceHash(bytesAsUnits));
    EXPECT_EQ(BootstrapIdentityProvider::fnv1a(u""), 0x811C9DC5u);
}

TEST(BootstrapIdentityProvider, UserNameRules) {
    struct Case {
        QProcessEnvironment environment;
        QString expected;
    } cases[] = {
        {environmentWith({}), QStringLiteral("host:user")},
        {environmentWith({{QStringLiteral("USERNAME"), QString()}}), QStringLiteral("host:")},
        {environmentWith({{QStringLiteral("USERNAME"), QStringLiteral("ana")}}), QStringLiteral("host:ana")},
        {environmentWith({{QStringLiteral("USER"), QStringLiteral("luis")}}), QStringLiteral("host:luis")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(BootstrapIdentityProvider(c.environment, QStringLiteral("host")).hashedText(), c.expected);
}

TEST(BootstrapIdentityProvider, ComputedIdIsStableAndInRange) {
    const QString hosts[] = {QStringLiteral("desk"), QStringLiteral("équipo"), QString(),
                             QStringLiteral("a-very-long-host-name.example.internal")};
    for (const QString &host : hosts) {
        const auto environment = environmentWith({{QStringLiteral("USERNAME"), QStringLiteral("marta")}});
        BootstrapIdentityProvider provider(environment, host);
        const QString id = provider.load().peerId;
        EXPECT_EQ(id, BootstrapIdentityProvider(environment, host).load().peerId);
        const auto value = id.toLongLong();
        EXPECT_GE(value, 100000000);
        EXPECT_LE(value, 999999999);
        // The remainder is 0 to 899999999, so the sum always has nine digits. A hash of 2147483647
        // leaves 347483647 and gives the id 447483647.
        const auto expected = BootstrapIdentityProvider::fnv1a(provider.hashedText()) % 900000000u + 100000000u;
        EXPECT_EQ(id, QString::number(expected));
    }
}

TEST(BootstrapIdentityProvider, ConfiguredPeerIdOnlyWhenExactlyNineDigits) {
    const QString host = QStringLiteral("desk");
    // The id expected whenever the configured value is refused. It depends on host and user only,
    // so it stays the same for every rejected case.
    const QString computed = BootstrapIdentityProvider(environmentWith({}), host).load().peerId;
    struct Case {
        QString value;
        QString expected;
    } cases[] = {
        {QStringLiteral("000123456"), QStringLiteral("000123456")},
        {QStringLiteral("987654321"), QStringLiteral("987654321")},
        {QStringLiteral("12345678"), computed},
        {QStringLiteral("1234567890"), computed},
        {QStringLiteral("123456789 "), computed},
        {QStringLiteral("123456789\n"), computed}, // a final line feed is not "nothing after"
        {QStringLiteral("123456789\r\n"), computed},
        {QStringLiteral(" 123456789"), computed},
        {QStringLiteral("12345678a"), computed},
        {QStringLiteral("١٢٣٤٥٦٧٨٩"), computed}, // digits, but not ASCII ones
        {QString(), computed},
    };
    for (const auto &c : cases) {
        const auto environment = environmentWith({{QStringLiteral("OSTRELDESK_PEER_ID"), c.value}});
        EXPECT_EQ(BootstrapIdentityProvider(environment, host).load().peerId, c.expected) << c.value.toStdString();
    }
}

TEST(BootstrapIdentityProvider, PasswordsAreFreshAndFromTheAlphabet) {
    BootstrapIdentityProvider provider(environmentWith({}), QStringLiteral("desk"));
    QSet<QString> seen;
    QSet<QChar> used;
    for (int i = 0; i < 200; ++i) {
        const QString password = provider.load().temporaryPassword;
        ASSERT_EQ(password.size(), 8);
        for (const QChar c : password) {
            EXPECT_TRUE(QByteArrayView(BootstrapIdentityProvider::kPasswordAlphabet).contains(c.toLatin1()))
                << password.toStdString();
            used.insert(c);
        }
        seen.insert(password);
    }
    // Eight symbols out of 32 give 2^40 passwords, so even one repeat in 200 is very unlikely; the
    // bound still tolerates four.
    EXPECT_GT(seen.size(), 195);
    // 1,600 draws from 32 symbols: every symbol shows up unless the index is biased.
    EXPECT_EQ(used.size(), 32);
}

} // namespace
} // namespace ostrel
