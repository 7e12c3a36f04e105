#include "app/session_window_config.h"

#include "base/errors.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

const QStringList kValidArguments = {"--session-window", "--target=123456789",
                                     "--controller=987654321", "--host=rv.example",
                                     "--port=21116", "--saved-password=false"};

QStringList replaced(const QString &prefix, const std::optional<QString> &argument) {
    QStringList arguments;
    for (const QString &a : kValidArguments) {
        if (!a.startsWith(prefix)) arguments.append(a);
        else if (argument) arguments.append(*argument);
    }
    return arguments;
}

QString failureOf(const QStringList &arguments, const QString &password) {
    try {
        SessionWindowConfig::fromArguments(arguments, password);
    } catch (const OstrelError &error) {
        return error.message();
    }
    return {};
}

TEST(SessionWindowConfig, ValidArgumentsGiveEveryField) {
    const auto config = SessionWindowConfig::fromArguments(kValidArguments, "abcdef");
    EXPECT_EQ(config.targetId(), "123456789");
    EXPECT_EQ(config.controllerId(), "987654321");
    EXPECT_EQ(config.serverHost(), "rv.example");
    EXPECT_EQ(config.serverPort(), 21116);
    EXPECT_EQ(config.password(), "abcdef");
    EXPECT_FALSE(config.usingSavedPassword());
}

TEST(SessionWindowConfig, FailuresCarryTheTextsTheFailureScreenShows) {
    const QString invalidConfig = QString::fromUtf8("Configuración de sesión inválida.");
    const QString invalidPassword = QString::fromUtf8("La contraseña remota no es válida.");
    struct Case {
        QStringList arguments;
        QString password;
        QString failure; // empty: valid
    };
    const Case cases[] = {
        {replaced("--target=", std::nullopt), "abcdef", QString::fromUtf8("Falta el parámetro target.")},
        {replaced("--controller=", std::nullopt), "abcdef", QString::fromUtf8("Falta el parámetro controller.")},
        {replaced("--host=", std::nullopt), "abcdef", QString::fromUtf8("Falta el parámetro host.")},
        {replaced("--port=", std::nullopt), "abcdef", QString::fromUtf8("Falta el parámetro port.")},
        // A missing option is reported before a short password.
        {replaced("--port=", std::nullopt), "", QString::fromUtf8("Falta el parámetro port.")},
        {replaced("--target=", QString("--target=12345678")), "abcdef", invalidConfig},
        {replaced("--controller=", QString("--controller=9876543210")), "abcdef", invalidConfig},
        {replaced("--port=", QString("--port=puerto")), "abcdef", invalidConfig},
        // The IDs and port are checked before the password.
        {replaced("--target=", QString("--target=1")), "abc", invalidConfig},
        {kValidArguments, "abcde", invalidPassword},
        {kValidArguments, "", invalidPassword},
        {kValidArguments, "abcdef", ""},
        {kValidArguments, QString::fromUtf8("ñandú!"), ""},
        // Only the length of the IDs counts; the host may be empty.
        {replaced("--target=", QString("--target=abc def g")), "abcdef", ""},
        {replaced("--host=", QString("--host=")), "abcdef", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(failureOf(c.arguments, c.password), c.failure) << c.arguments.join(' ').toStdString();
}

TEST(SessionWindowConfig, OnlyTheExactSavedPasswordArgumentCounts) {
    struct Case {
        const char *argument;
        bool saved;
    };
    const Case cases[] = {
        {"--saved-password=true", true}, {"--saved-password=TRUE", false},
        {"--saved-password=1", false},   {"--saved-password=true ", false},
        {"--saved-password", false},
    };
    for (const auto &c : cases) {
        const auto config = SessionWindowConfig::fromArguments(
            replaced("--saved-password=", QString(c.argument)), "abcdef");
        EXPECT_EQ(config.usingSavedPassword(), c.saved) << c.argument;
    }
    // "true" anywhere among the arguments, even after a "false".
    EXPECT_TRUE(SessionWindowConfig::fromArguments(kValidArguments + QStringList{"--saved-password=true"}, "abcdef")
                    .usingSavedPassword());
}

} // namespace
} // namespace ostrel
