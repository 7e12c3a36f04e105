#include "app/host_session_config.h"

#include "base/errors.h"

#include <gtest/gtest.h>

#include <variant>

namespace ostrel {
namespace {

// base64url of the UTF-8 bytes, with the "=" padding stripped as the main window may send it.
QString unpadded(const QByteArray &bytes) {
    QByteArray text = bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QString::fromLatin1(text);
}

QString prefixed(const QByteArray &json) { return "OSTRELDESK_PASSWORDS|" + unpadded(json); }

using Outcome = std::variant<QStringList, QString>; // the passwords, or the failure's text

Outcome decode(const QString &line) {
    try {
        return decodeHostPasswordLine(line);
    } catch (const OstrelError &error) {
        return error.message();
    }
}

TEST(HostPasswordLine, DecodesThePrefixedJsonArrayOrTakesTheLineWhole) {
    struct Case {
        const char *what;
        QString line;
        Outcome outcome;
    };
    const Case cases[] = {
        {"two passwords, unpadded", prefixed(R"(["perm4nent","t3mp"])"),
         QStringList{"perm4nent", "t3mp"}},
        {"padded", "OSTRELDESK_PASSWORDS|" + QString::fromLatin1(QByteArray(R"(["ab"])").toBase64(QByteArray::Base64UrlEncoding)),
         QStringList{"ab"}},
        {"URL-safe alphabet", prefixed(QByteArray(R"(["??>>"])")), QStringList{"?\?>>"}},
        {"non-ASCII", prefixed(QString::fromUtf8(R"(["contraseña"])").toUtf8()),
         QStringList{QString::fromUtf8("contraseña")}},
        {"empty texts and non-texts dropped", prefixed(R"(["", 5, null, ["x"], "only"])"),
         QStringList{"only"}},
        {"empty array", prefixed("[]"), QString("Missing host password")},
        {"only empty texts", prefixed(R"(["", ""])"), QString("Missing host password")},
        {"object", prefixed(R"({"passwords":["x"]})"), QString("Invalid host credentials")},
        {"JSON text", prefixed(R"("secret")"), QString("Invalid host credentials")},
        {"JSON number", prefixed("5"), QString("Invalid host credentials")},
        {"not base64url", "OSTRELDESK_PASSWORDS|***", QString("Host credentials are not base64url")},
        {"standard alphabet", "OSTRELDESK_PASSWORDS|" + QString::fromLatin1(QByteArray(R"(["??>>"])").toBase64()),
         QString("Host credentials are not base64url")},
        {"impossible length", "OSTRELDESK_PASSWORDS|WyJhIl0xx", QString("Host credentials are not base64url")},
        {"not UTF-8", "OSTRELDESK_PASSWORDS|" + unpadded("[\"\xff\"]"), QString("Host credentials are not UTF-8")},
        {"not JSON", prefixed("[\"a\""), QString("Host credentials are not JSON")},
        {"two JSON values", prefixed("[],[]"), QString("Host credentials are not JSON")},
        {"empty payload", "OSTRELDESK_PASSWORDS|", QString("Host credentials are not JSON")},
        {"no prefix", "plain password", QStringList{"plain password"}},
        {"prefix not at the start", " OSTRELDESK_PASSWORDS|W10", QStringList{" OSTRELDESK_PASSWORDS|W10"}},
        {"empty line", "", QStringList{""}},
    };
    for (const auto &c : cases) EXPECT_EQ(decode(c.line), c.outcome) << c.what;
}

const QStringList kValidArguments = {"--host-session",          "--session=sess-1",
                                     "--session-secret=s3cret", "--host-id=123456789",
                                     "--server-host=rv.example", "--server-port=21116"};

QStringList replaced(const QString &prefix, const std::optional<QString> &argument) {
    QStringList arguments;
    for (const QString &a : kValidArguments) {
        if (!a.startsWith(prefix)) arguments.append(a);
        else if (argument) arguments.append(*argument);
    }
    return arguments;
}

TEST(HostSessionConfig, ValidArgumentsGiveEveryField) {
    const auto config = HostSessionConfig::fromArguments(
        kValidArguments + QStringList{"--server-port=9"}, {"a", "b"});
    EXPECT_EQ(config.sessionId(), "sess-1");
    EXPECT_EQ(config.sessionSecret(), "s3cret");
    EXPECT_EQ(config.hostId(), "123456789");
    EXPECT_EQ(config.serverHost(), "rv.example");
    EXPECT_EQ(config.serverPort(), 21116); // the first of two
    EXPECT_EQ(config.passwords(), (QStringList{"a", "b"}));
}

TEST(HostSessionConfig, EachMissingOptionAndEachInvalidFieldFailsWithItsText) {
    const QString invalid = "Invalid host session configuration";
    struct Case {
        QStringList arguments;
        QStringList passwords;
        QString failure; // empty: valid
    };
    const Case cases[] = {
        {replaced("--session=", std::nullopt), {"pw"}, "Missing session"},
        {replaced("--session-secret=", std::nullopt), {"pw"}, "Missing session-secret"},
        {replaced("--host-id=", std::nullopt), {"pw"}, "Missing host-id"},
        {replaced("--server-host=", std::nullopt), {"pw"}, "Missing server-host"},
        {replaced("--server-port=", std::nullopt), {"pw"}, "Missing server-port"},
        // Options are looked up in order before anything is validated.
        {{"--host-session"}, {""}, "Missing session"},
        {replaced("--server-port=", std::nullopt) + QStringList{"--session="}, {"pw"}, "Missing server-port"},
        {replaced("--session=", QString("--session=")), {"pw"}, invalid},
        {replaced("--session-secret=", QString("--session-secret=")), {"pw"}, invalid},
        {replaced("--host-id=", QString("--host-id=12345678")), {"pw"}, invalid},
        {replaced("--host-id=", QString("--host-id=1234567890")), {"pw"}, invalid},
        {replaced("--server-port=", QString("--server-port=http")), {"pw"}, invalid},
        {replaced("--server-port=", QString("--server-port=")), {"pw"}, invalid},
        {replaced("--server-port=", QString("--server-port=70000")), {"pw"}, invalid},
        {kValidArguments, {""}, invalid},
        {kValidArguments, {}, invalid},
        // Only the length of the host ID counts; the server host may be empty.
        {replaced("--host-id=", QString("--host-id=abc-def-g")), {"pw"}, ""},
        {replaced("--server-host=", QString("--server-host=")), {"pw"}, ""},
        {kValidArguments, {"", "pw"}, ""},
    };
    for (const auto &c : cases) {
        QString failure;
        try {
            HostSessionConfig::fromArguments(c.arguments, c.passwords);
        } catch (const OstrelError &error) {
            failure = error.message();
        }
        EXPECT_EQ(failure, c.failure) << c.arguments.join(' ').toStdString();
    }
}

} // namespace
} // namespace ostrel
